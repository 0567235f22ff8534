// The program: start-up, then the desktop shell until the window closes.
#include "rt/runtime.hpp"
#include "src/app/wiring.hpp"
#include "src/main/startup.hpp"
#include "src/main/system_adapter.hpp"
#include "src/node/mesh_factory.hpp"
#include "src/shell/clipboard.hpp"
#include "src/shell/context.hpp"
#include "src/shell/shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::shell {
const AssetTable& ui_assets();
}

namespace {

[[noreturn]] void end_process(int code) {
    // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output is
    // written out here first.
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvel;
    const std::filesystem::path data_dir = choose_data_dir();
    const CommandLine cmd = parse_command_line(argc, argv);

    Services services;
    services.adapter = std::make_shared<SystemAdapter>();
    install_mesh_node(services);
    services.copy_text = [](const std::string& text) { return shell::write_clipboard_text(text); };
    // Purging needs just the data folder and the adapter, so it ends the process before logging
    // starts or the config is loaded. It also has to precede make_app(), which is given `services`
    // by move.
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
                                     make_shell_hooks(app, *runtime));
    if (!built) {
        // With `handed_over` set, the process leaves quietly with the code it was given; other
        // errors are shown to the user.
        if (built.error().handed_over) end_process(built.error().exit_code);
        shell::fatal_error("Quorvel konnte nicht gestartet werden: " + built.error().message);
    }
    // The shell, like the runtime, is left to the process exit.
    shell::Shell* shell = built->release();
    // The handlers get references to the runtime and the shell, which stay valid because neither
    // is ever deleted. They are installed before run() blocks this thread.
    install_stop_signals(app, *runtime, *shell);
    end_process(shell->run());
}
