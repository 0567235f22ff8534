#pragma once
// The program's handlers for the shell: the ten commands, the state task, and
// the close path that stops a running network first.

#include "rt/runtime.hpp"
#include "src/main/app.hpp"
#include "src/shell/shell.hpp"

#include <memory>

namespace quorvel {

// Quick commands run on the UI thread inside the call; network commands run as
// detached tasks on `runtime` and answer when they end. The setup step starts
// the state task on `runtime`; a close while a network runs stops it on `runtime`.
// `app` and `runtime` must outlive the shell.
shell::ShellHooks make_shell_hooks(const std::shared_ptr<App>& app, rt::Runtime& runtime);

// SIGTERM, SIGINT and SIGHUP end the program as closing the window does: a
// running network is stopped to its end (node, endpoint, adapter, firewall
// table), then `shell` ends its loop with 0. A second of these signals during
// that stop ends the process at once (exit code 128 + the signal). Handled on
// the shell's main loop; call once, before Shell::run. `app`, `runtime` and
// `shell` must outlive the loop.
void install_stop_signals(const std::shared_ptr<App>& app, rt::Runtime& runtime, shell::Shell& shell);

}  // namespace quorvel
