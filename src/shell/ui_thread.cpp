/*
 * Queues closures as sources on the default GLib main context and remembers which thread counts as
 * the UI thread.
 */
#include "src/shell/ui_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quorvel::shell {
namespace {
// The default id matches no running thread, so on_ui_thread is false until mark_ui_thread has run.
std::atomic<std::thread::id> ui_thread_id{};
}

void run_on_ui_thread(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    // The destroy notify frees the job, so it is also released if the source goes away without
    // running.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void mark_ui_thread() { ui_thread_id.store(std::this_thread::get_id()); }

bool on_ui_thread() { return ui_thread_id.load() == std::this_thread::get_id(); }

}  // namespace quorvel::shell
