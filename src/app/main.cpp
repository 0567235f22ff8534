// The program: start-up, then the desktop shell until the window closes.
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "src/main/commands.hpp"
#include "src/main/network.hpp"
#include "src/main/startup.hpp"
#include "src/main/state_task.hpp"
#include "src/shell/clipboard.hpp"
#include "src/shell/context.hpp"
#include "src/shell/shell.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace quorvel::shell {
const AssetTable& ui_assets();
}

namespace {

using namespace quorvel;
namespace asio = boost::asio;

[[noreturn]] void end_process(int code) {
    std::fflush(stdout);
    std::_Exit(code);
}

// The close task: the network is stopped to its end before the program exits.
asio::awaitable<void> close_task(std::shared_ptr<App> app) { co_await stop_node(std::move(app)); }

shell::ShellHooks make_hooks(const std::shared_ptr<App>& app, rt::Runtime& runtime) {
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
                                   QV_ERROR("quorvel::shell", "command task failed", {"error", "exception"});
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

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path data_dir = choose_data_dir();
    const CommandLine cmd = parse_command_line(argc, argv);

    Services services;
    // The virtual adapter and the node factory join here once they exist.
    services.copy_text = [](const std::string& text) { return shell::write_clipboard_text(text); };
    if (cmd.purge) end_process(run_purge(data_dir, services.adapter.get()));

    apply_language(cmd);
    init_logging();
    Config config = load_config(data_dir);
    std::shared_ptr<App> app = make_app(data_dir, cmd, std::move(config), std::move(services));

    // Lives until the process ends; nothing tears it down first.
    auto* runtime = new rt::Runtime();

    shell::ShellContext context =
        shell::build_on_context_thread([] { return shell::generated_context(shell::ui_assets()); });
    auto built = shell::Shell::build(std::move(context), shell::ShellOptions{{}, data_dir, cmd.theme},
                                     make_hooks(app, *runtime));
    if (!built) {
        if (built.error().handed_over) end_process(built.error().exit_code);
        shell::fatal_error("Quorvel konnte nicht gestartet werden: " + built.error().message);
    }
    // The shell, like the runtime, is left to the process exit.
    shell::Shell* shell = built->release();
    end_process(shell->run());
}
