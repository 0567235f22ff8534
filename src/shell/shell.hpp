#pragma once
// The desktop shell: a single-instance GTK application with the one window
// "main" holding a WebKitGTK web view. The view shows the embedded assets under
// the "quorvel:" scheme with the content security policy as a response header,
// and `window.quorvel` carries the page's calls (checked against the page's
// capability) to the program and the program's events to the page.
//
// Threads: build, run and the hooks are on the UI thread (the process's main
// thread). `emit`, `request_exit` and Responder may be used from any thread;
// they hand their work to the GTK main loop and never block.

#include "src/shell/context.hpp"

#include <boost/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvel::shell {

using CommandResult = std::expected<boost::json::value, std::string>;

// Answers one invocation of the page. Copyable; the first call answers, later
// calls do nothing. When the last copy goes away unanswered, the page's promise
// is rejected with "the command ended without an answer".
class Responder {
public:
    struct Pending;
    explicit Responder(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}
    void operator()(CommandResult result) const;

private:
    std::shared_ptr<Pending> pending_;
};

// Called on the UI thread for each of the program's own commands (names without
// the "plugin:" prefix). Returns false when the name is not a command; the shell
// then rejects the call with "command <name> not found". When it returns true it
// must answer through `respond`, at once or later from any thread.
using CommandHandler = std::function<bool(const std::string& name, boost::json::object args, Responder respond)>;

class Shell;

struct ShellHooks {
    CommandHandler on_command;
    // After the window "main" exists (the setup step): start the state task here.
    std::function<void(Shell&)> on_setup;
    // On a close request of "main": whether a network runs. Empty means never.
    std::function<bool()> network_running;
    // With a network running the window is hidden and this is called; it must stop
    // the network off the UI thread and then call `stopped` (any thread), after
    // which the program exits with 0.
    std::function<void(std::function<void()> stopped)> stop_network;
    // After a later start was handed over and the window brought forward (tests).
    std::function<void()> on_second_instance;
};

struct ShellOptions {
    std::string application_id;        // empty: the context's identifier
    std::filesystem::path data_dir;    // the web view keeps its profile in "webview" inside; empty: none kept
    std::optional<std::string> theme;  // "light" gives the light background, anything else the dark one
};

struct BuildFailure {
    bool handed_over = false;  // another instance runs and took this start's hand-over
    int exit_code = 1;
    std::string message;       // for a real failure: the reason
};

class Shell {
public:
    // Opens the display, registers the single-instance guard and prepares the
    // clipboard. When another instance runs, the hand-over happens here.
    static std::expected<std::unique_ptr<Shell>, BuildFailure> build(ShellContext context, ShellOptions options,
                                                                     ShellHooks hooks);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs the event loop until the last window closed or request_exit; gives the exit code.
    int run();

    // Sends `event` with a JSON payload to every listener of it in every web view.
    void emit(std::string event, std::string json_payload);
    void emit_value(std::string event, const boost::json::value& payload);

    // Ends the event loop with `code`.
    void request_exit(int code);

    // UI thread only; null before setup or after the window is gone.
    GtkWindow* main_window() const;
    WebKitWebView* main_web_view() const;
    const ShellContext& context() const;

    struct Impl;

private:
    explicit Shell(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The RGB background before the page paints, by theme.
struct Rgb {
    int r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
Rgb background_for_theme(const std::optional<std::string>& theme);

}  // namespace quorvel::shell
