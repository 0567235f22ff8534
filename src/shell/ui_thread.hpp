#pragma once
// Hand-over of work to the GTK main loop from any thread.

#include <functional>

namespace quorvel::shell {

// Queues `work` to run on the UI thread (the default main context) in a later
// loop iteration, also when called from the UI thread itself.
void run_on_ui_thread(std::function<void()> work);

// Records the calling thread as the UI thread (the shell does this when it is built).
void mark_ui_thread();

// True on the thread recorded by mark_ui_thread.
bool on_ui_thread();

}  // namespace quorvel::shell
