/*
 * Connects the shell to the application core. Page commands are sorted by kind and answered either
 * inside the call or by a coroutine on the runtime, and the setup hook starts the task that emits
 * "state" payloads to the page. The shell's stop hook and the first stop signal share one path: a
 * task awaits stop_node, then a callback reports the end. Whether a network runs is read from the
 * session under its mutex.
 */
#include "src/app/wiring.hpp"

#include "rt/log_span.hpp"
#include "rt/log.hpp"
#include "src/main/commands.hpp"
#include "src/main/network.hpp"
#include "src/main/state_task.hpp"

#include <boost/asio/co_spawn.hpp>

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <exception>
#include <mutex>

namespace quorvel {
namespace {

namespace asio = boost::asio;

// The close task: the network is stopped to its end before the program exits.
asio::awaitable<void> close_task(std::shared_ptr<App> app) { co_await stop_node(std::move(app)); }

bool network_running(App& app) {
    std::lock_guard lock(app.session_mutex);
    return app.session.has_value();
}

void stop_network(const std::shared_ptr<App>& app, rt::Runtime& runtime, std::function<void()> stopped) {
    // The handler ignores the exception, so `stopped` runs even when the stop failed; otherwise
    // the program would wait for its exit forever. It runs on the runtime's executor, not on the
    // main loop.
    asio::co_spawn(rt::carry_spans(runtime.executor()), close_task(app),
                   [stopped = std::move(stopped)](std::exception_ptr) { stopped(); });
}

struct StopSignals {
    std::shared_ptr<App> app;
    rt::Runtime* runtime;
    shell::Shell* shell;
    bool stopping = false;  // main loop only
};

// GLib hands a callback one pointer, so each signal gets its own record; all share one
// StopSignals, so SIGTERM followed by SIGINT counts as a second signal.
struct SignalSource {
    StopSignals* stop;
    int signal;
};

gboolean on_stop_signal(gpointer data) {
    auto& source = *static_cast<SignalSource*>(data);
    StopSignals& stop = *source.stop;
    if (stop.stopping) {
        QV_WARN("quorvel::app", "second signal during the stop: ending at once", {"signal", source.signal});
        // _Exit does not flush stdio buffers, so pending output is written first. SIGINT, number
        // 2, gives exit code 130.
        std::fflush(stdout);
        std::_Exit(128 + source.signal);
    }
    stop.stopping = true;
    QV_INFO("quorvel::app", "signal received: stopping", {"signal", source.signal});
    if (!network_running(*stop.app)) {
        stop.shell->request_exit(0);
        // Keeping the source installed lets a later signal reach the branch above.
        return G_SOURCE_CONTINUE;
    }
    shell::Shell* shell = stop.shell;
    stop_network(stop.app, *stop.runtime, [shell] { shell->request_exit(0); });
    return G_SOURCE_CONTINUE;
}

}  // namespace

shell::ShellHooks make_shell_hooks(const std::shared_ptr<App>& app, rt::Runtime& runtime) {
    shell::ShellHooks hooks;
    hooks.on_command = [app, &runtime](const std::string& name, boost::json::object args, shell::Responder respond) {
        switch (command_kind(name)) {
        case CommandKind::Unknown:
            return false;
        case CommandKind::Quick:
            respond(run_quick_command(*app, name, args));
            return true;
        case CommandKind::Network:
            asio::co_spawn(rt::carry_spans(runtime.executor()), dispatch_command(app, name, std::move(args)),
                           [respond](std::exception_ptr error, CommandResult result) {
                               // The error is checked first, because after an exception `result`
                               // holds only a default-constructed value.
                               if (error) {
                                   QV_ERROR("quorvel::shell", "command task ended with an exception");
                                   respond(std::unexpected(std::string("internal error")));
                               } else {
                                   respond(std::move(result));
                               }
                           });
            return true;
        }
        return false;
    };
    hooks.on_setup = [app, &runtime](shell::Shell& shell) {
        spawn_state_task(runtime.executor(), app,
                         [&shell](const boost::json::value& payload) { shell.emit_value("state", payload); });
    };
    hooks.network_running = [app] { return network_running(*app); };
    hooks.stop_network = [app, &runtime](std::function<void()> stopped) {
        stop_network(app, runtime, std::move(stopped));
    };
    return hooks;
}

void install_stop_signals(const std::shared_ptr<App>& app, rt::Runtime& runtime, shell::Shell& shell) {
    // Lives as long as the process: the sources are never removed.
    auto* stop = new StopSignals{app, &runtime, &shell};
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_stop_signal, new SignalSource{stop, signal});
}

}  // namespace quorvel
