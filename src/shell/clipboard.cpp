/*
 * Puts text on the system clipboard from any thread by running the GTK calls on the UI thread,
 * directly if the caller is already there and otherwise through a posted task.
 */
#include "src/shell/clipboard.hpp"

#include "src/shell/ui_thread.hpp"

#include <gtk/gtk.h>

#include <future>

namespace quorvel::shell {
namespace {

// Must run on the UI thread. Without a default display the clipboard stays null and the caller
// gets an error text.
std::expected<void, std::string> write_now(const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    GtkClipboard* clipboard = display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
    if (!clipboard) return std::unexpected(std::string("the clipboard is not available"));
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Lets a clipboard manager keep the text after the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
}

}  // namespace

void write_clipboard_text_async(std::string text, ClipboardDone done) {
    // The task owns the text and the callback, as it may run after the caller has returned. An
    // empty callback is allowed.
    run_on_ui_thread([text = std::move(text), done = std::move(done)] {
        auto result = write_now(text);
        if (done) done(std::move(result));
    });
}

std::expected<void, std::string> write_clipboard_text(std::string text) {
    // Posting and then waiting here would block the very thread that has to run the task.
    if (on_ui_thread()) return write_now(text);
    // Shared because std::function needs a copyable callable and std::promise can only be moved.
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = promise->get_future();
    write_clipboard_text_async(std::move(text), [promise](auto result) { promise->set_value(std::move(result)); });
    return future.get();
}

}  // namespace quorvel::shell
