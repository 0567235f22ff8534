// quorvel-internet-member: the program as main() wires it (the system
// adapter, the mesh node with the endpoint's own relays, lookups and DNS,
// which the environment can point at test fixtures), in its window under the
// display of the caller, driven through the page's own controls by script in
// the web view:
//
//   quorvel-internet-member --data DIR --name NAME --other NAME
//                           (--create NETWORK --code-out FILE | --code-in FILE)
//
// --create clicks "create", names the network, confirms, and writes the
// invitation code the page shows to FILE (whole, by rename). --code-in waits
// for FILE, clicks "join", pastes the code into the field and confirms. Both
// then wait until the member list shows the member named --other online and
// print "ONLINE <name>"; from then on "PATH <text>" follows that row's path
// column, and with --shot FILE a screenshot of the screen is kept there. Lines
// "STATUS <text>" follow the page's status pill (the page in English). SIGTERM stops the network and ends with 0, as in the
// program; a step that fails prints "FAILED <what>" and the page's text, and
// ends with 1.

#include "src/app/tests/page_script.hpp"
#include "src/app/wiring.hpp"
#include "src/main/settings_file.hpp"
#include "src/main/startup.hpp"
#include "src/main/system_adapter.hpp"
#include "src/node/mesh_factory.hpp"
#include "src/shell/shell.hpp"
#include "src/shell/tests/page_driver.hpp"

#include <boost/json.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using quorvel::shell::test::js;
using quorvel::shell::test::pump_until;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "quorvel-internet-member: %s\n", why.c_str());
    std::exit(2);
}

std::string quoted(const std::string& s) { return json::serialize(json::value(s)); }

// Runs `body` in the page until it gives true, or fails after `limit`.
bool page_until(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
    return pump_until([&] { return js(view, body) == "true"; }, limit);
}

// The text of a script's string result, or the result as it came.
std::string text_of(const std::string& result) {
    boost::system::error_code ec;
    json::value v = json::parse(result, ec);
    if (ec || !v.is_string()) return result;
    std::string out(v.as_string());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Steps {
    std::map<std::string, std::string> args;
    bool failed = false;
    std::string last_status;
    std::string last_path;
    std::string row_js;  // finds the other member's row of the list as `row`

    std::string arg(const std::string& k) const {
        auto it = args.find(k);
        return it == args.end() ? std::string() : it->second;
    }

    void fail(WebKitWebView* view, const std::string& what) {
        failed = true;
        say("FAILED " + what);
        say("PAGE " + js(view, "return document.body.innerText"));
        std::raise(SIGTERM);  // the program's own stop: the network ends before the loop
    }

    void follow_status(WebKitWebView* view) {
        std::string now = text_of(js(view, "const s = document.getElementById('status'); return s ? s.innerText : ''"));
        if (now != last_status) {
            last_status = now;
            say("STATUS " + now);
        }
    }

    // Clicks the button with this id once it is there.
    bool click(WebKitWebView* view, const std::string& id) {
        return page_until(view,
                          "const b = document.getElementById(" + quoted(id) +
                              "); if (!b || b.disabled) return false; b.click(); return true",
                          30s);
    }

    // Types `text` into the input with this id, as a paste does (value, then an input event).
    bool fill(WebKitWebView* view, const std::string& id, const std::string& text) {
        return page_until(view,
                          "const i = document.querySelector('input#' + " + quoted(id) +
                              "); if (!i) return false; i.focus(); i.value = " + quoted(text) +
                              "; i.dispatchEvent(new Event('input', {bubbles: true})); return true",
                          30s);
    }

    void run(quorvel::shell::Shell& shell) {
        view = shell.main_web_view();
        if (!quorvel::testing::page_rendered(view)) return fail(view, "the page did not render");
        if (args.contains("create")) {
            if (!click(view, "create")) return fail(view, "no create button");
            if (!fill(view, "netname", arg("create"))) return fail(view, "no network name field");
            if (!click(view, "ok")) return fail(view, "no confirm button");
            const std::string code_js =
                "const c = document.querySelector('.invite #code'); return c ? c.textContent : ''";
            std::string code;
            if (!pump_until([&] { return !(code = text_of(js(view, code_js))).empty(); }, 60s))
                return fail(view, "no invitation code shown");
            const std::filesystem::path out = arg("code-out");
            std::ofstream(out.string() + ".tmp") << code;
            std::filesystem::rename(out.string() + ".tmp", out);
            say("CODE " + code);
        } else {
            const std::filesystem::path in = arg("code-in");
            if (!pump_until([&] { return std::filesystem::exists(in); }, 180s))
                return fail(view, "no invitation code arrived");
            const std::string code = read_file(in);
            if (!click(view, "join")) return fail(view, "no join button");
            if (!fill(view, "code", code)) return fail(view, "no code field");
            if (!click(view, "ok")) return fail(view, "no confirm button");
            say("JOINING " + code);
        }
        row_js = "const row = Array.from(document.querySelectorAll('#peers .peer:not(.offline)'))"
                 ".find((p) => (p.querySelector('.peer-name b') || {}).textContent === " +
                 quoted(arg("other")) + ");";
        bool online = pump_until(
            [&] {
                follow_status(view);
                return js(view, row_js + " return row !== undefined") == "true";
            },
            240s);
        if (!online) return fail(view, "the other member is not shown online");
        say("ONLINE " + arg("other"));
        follow_path(view);
        if (args.contains("shot")) {
            // Lets the web view paint the list before the picture is taken.
            quorvel::shell::test::pump_for(1s);
            const std::string shot = "import -window root '" + arg("shot") + "'";
            if (std::system(shot.c_str()) != 0) say("SHOT-FAILED");
        }
        g_timeout_add(
            200,
            [](gpointer self) -> gboolean {
                auto* steps = static_cast<Steps*>(self);
                steps->follow_status(steps->view);
                steps->follow_path(steps->view);
                return G_SOURCE_CONTINUE;
            },
            this);
    }

    WebKitWebView* view = nullptr;

    void follow_path(WebKitWebView* v) {
        std::string now =
            text_of(js(v, row_js + " const p = row && row.querySelector('.path'); return p ? p.textContent : ''"));
        if (now != last_path) {
            last_path = now;
            say("PATH " + now);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvel;
    Steps steps;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k.rfind("--", 0) != 0) usage("bad argument " + k);
        steps.args[k.substr(2)] = argv[i + 1];
    }
    for (const char* k : {"data", "name", "other"})
        if (steps.arg(k).empty()) usage(std::string("--") + k + " is needed");
    if (steps.args.contains("create") == steps.args.contains("code-in")) usage("give --create or --code-in");
    if (steps.args.contains("create") && steps.arg("code-out").empty()) usage("--create needs --code-out");

    // As main() does, but with the data folder given and the name set.
    const std::filesystem::path data_dir = steps.arg("data");
    std::filesystem::create_directories(data_dir);
    Services services;
    services.adapter = std::make_shared<SystemAdapter>();
    install_mesh_node(services);
    services.copy_text = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    CommandLine cmd;
    cmd.lang = "en";
    apply_language(cmd);
    init_logging();
    Config config = load_config(data_dir);
    config.name = steps.arg("name");
    std::shared_ptr<App> app = make_app(data_dir, cmd, std::move(config), std::move(services));

    rt::Runtime runtime;
    shell::ShellHooks hooks = make_shell_hooks(app, runtime);
    testing::after_setup(hooks, [&](shell::Shell& shell) { steps.run(shell); });
    auto shell = testing::build_page_shell("internet", data_dir, std::move(hooks));
    if (!shell) {
        say("FAILED shell: " + shell.error().message);
        return 1;
    }
    install_stop_signals(app, runtime, **shell);
    int code = shell::test::run_with_watchdog(**shell, std::chrono::seconds(900));
    say("EXIT " + std::to_string(code));
    return steps.failed ? 1 : code;
}
