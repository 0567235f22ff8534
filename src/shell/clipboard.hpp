#pragma once
// Plain-text writes to the system clipboard through GTK.

#include <expected>
#include <functional>
#include <string>

namespace quorvel::shell {

using ClipboardDone = std::function<void(std::expected<void, std::string>)>;

// Any thread. The write runs on the UI thread; `done` is called there with the
// clipboard's error text when no clipboard is available.
void write_clipboard_text_async(std::string text, ClipboardDone done);

// Any thread. On the UI thread it writes at once; elsewhere it posts the write
// and waits for it, so it must not be called while the UI thread waits for the caller.
std::expected<void, std::string> write_clipboard_text(std::string text);

}  // namespace quorvel::shell
