#pragma once
// Driving the real page in the shell from a test: a script that runs once on the
// main loop after the setup step, with the shell.

#include "src/shell/shell.hpp"
#include "src/shell/tests/page_driver.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace quorvel::shell {
const AssetTable& ui_assets();
}

namespace quorvel::testing {

// The shell with the real page, under an application id of this process and `tag`.
inline std::expected<std::unique_ptr<shell::Shell>, shell::BuildFailure> build_page_shell(
    std::string_view tag, const std::filesystem::path& data_dir, shell::ShellHooks hooks) {
    std::string app_id = "org.quorvel." + std::string(tag) + ".p" + std::to_string(getpid());
    return shell::Shell::build(shell::generated_context(shell::ui_assets()),
                               shell::ShellOptions{app_id, data_dir, std::nullopt}, std::move(hooks));
}

// Keeps the setup step of `hooks` and then runs `script` once, when the loop is idle.
inline void after_setup(shell::ShellHooks& hooks, std::function<void(shell::Shell&)> script) {
    hooks.on_setup = [setup = std::move(hooks.on_setup), script = std::move(script)](shell::Shell& shell) {
        if (setup) setup(shell);
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>([&shell, script] { script(shell); }),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    };
}

// True once the page has drawn its first screen (waits for it).
inline bool page_rendered(WebKitWebView* view) {
    return shell::test::pump_until(
        [&] { return shell::test::js(view, "return document.getElementById('app').children.length > 0") == "true"; });
}

}  // namespace quorvel::testing
