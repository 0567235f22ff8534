#include "src/app/wiring.hpp"

#include "rt/log.hpp"
#include "src/main/commands.hpp"
#include "src/main/network.hpp"
#include "src/main/state_task.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <mutex>

namespace quorvel {
namespace {

namespace asio = boost::asio;

// The close task: the network is stopped to its end before the program exits.
asio::awaitable<void> close_task(std::shared_ptr<App> app) { co_await stop_node(std::move(app)); }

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
            asio::co_spawn(runtime.executor(), dispatch_command(app, name, std::move(args)),
                           [respond](std::exception_ptr error, CommandResult result) {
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
    hooks.network_running = [app] {
        std::lock_guard lock(app->session_mutex);
        return app->session.has_value();
    };
    hooks.stop_network = [app, &runtime](std::function<void()> stopped) {
        asio::co_spawn(runtime.executor(), close_task(app),
                       [stopped = std::move(stopped)](std::exception_ptr) { stopped(); });
    };
    return hooks;
}

}  // namespace quorvel
