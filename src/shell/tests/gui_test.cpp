// The real window under Xvfb: page, assets, policy, bridge, events, capability,
// clipboard, second start and close. Each test runs its own shell with its own
// application id and ends its event loop.
#include "src/shell/shell.hpp"
#include "src/shell/tests/page_driver.hpp"
#include "src/shell/tests/test_pages.hpp"
#include "src/shell/clipboard.hpp"
#include "src/shell/ui_thread.hpp"
#include "src/shell/window_icon.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sodium.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::invoke;
using test::js;
using test::pump_for;
using test::pump_until;

// The process id separates test programs running side by side, the counter the shells within one.
// With a shared id, a shell could be taken for a second start of another.
std::string unique_app_id() {
    static int counter = 0;
    return "org.quorvel.shelltest.p" + std::to_string(getpid()) + ".n" + std::to_string(++counter);
}

// Holds the settings of one shell. Tests change hooks and options before run(), which hands them
// to the build. The application id is fixed on construction, so app_id() can be passed to a second
// start while the shell runs.
struct Harness {
    ShellHooks hooks;
    ShellOptions options{unique_app_id(), {}, {}};
    bool body_ends_loop = false;  // the body closes the window itself
    std::string app_id() const { return options.application_id; }

    // Builds and runs a shell; `body` runs on the UI thread once the page has loaded.
    int run(std::function<void(Shell&)> body) {
        // Keeps the test's own setup hook, which the next line replaces. Because the wrapper stays
        // in hooks, a second run() on the same object would wrap it again and repeat the first
        // body.
        auto user_setup = hooks.on_setup;
        hooks.on_setup = [this, body, user_setup](Shell& shell) {
            if (user_setup) user_setup(shell);
            run_on_ui_thread([this, body, &shell] {
                bool loaded = pump_until([&] {
                    // The view may not exist yet, so the wait covers both its creation and the end
                    // of loading.
                    return shell.main_web_view() && !webkit_web_view_is_loading(shell.main_web_view());
                });
                EXPECT_TRUE(loaded) << "page did not load";
                if (loaded) body(shell);
                // A failed ASSERT in the body only returns from the body. When the body was meant
                // to close the window itself, it may not have got that far, so the exit is
                // requested here to let the loop end.
                if (!body_ends_loop || ::testing::Test::HasFatalFailure()) shell.request_exit(0);
            });
        };
        auto shell = Shell::build(generated_context(test::test_pages()), options, hooks);
        if (!shell) {
            ADD_FAILURE() << "build failed: " << shell.error().message;
            // Differs from the exit code 0 that the tests expect of a good run.
            return -1;
        }
        return test::run_with_watchdog(**shell);
    }
};

Rgb view_background(WebKitWebView* view) {
    // GDK gives channels from 0 to 1. Adding 0.5 rounds to the nearest integer, so a 13 that comes
    // back as 12.9999 is not cut to 12.
    GdkRGBA c;
    webkit_web_view_get_background_color(view, &c);
    return {static_cast<int>(c.red * 255 + 0.5), static_cast<int>(c.green * 255 + 0.5),
            static_cast<int>(c.blue * 255 + 0.5)};
}

TEST(ShellWindow, MainOpensAtItsSizeWithThePageAndIcons) {
    Harness h;
    int code = h.run([](Shell& shell) {
        GtkWindow* win = shell.main_window();
        WebKitWebView* view = shell.main_web_view();
        ASSERT_TRUE(win && view);
        EXPECT_STREQ(gtk_window_get_title(win), "Quorvel");
        EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(win)), "main");
        // GTK reports a width of 1 until a widget has been laid out, so sizes are read only after
        // that.
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view)) > 1; }));
        EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view)), 460);
        EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 720);
        EXPECT_EQ(view_background(view), (Rgb{13, 17, 24}));
        // js() hands back JSON text, which is why the expected string includes its own quotes.
        EXPECT_EQ(js(view, "return document.getElementById('heading').textContent"), "\"Quorvel shell test\"");
        EXPECT_STREQ(webkit_web_view_get_uri(view), "quorvel://localhost/index.html");

        // The caller frees the list but not the images in it. The sizes 32 and 16 are the pair for
        // 96 DPI.
        GList* icons = gtk_window_get_icon_list(win);
        ASSERT_EQ(g_list_length(icons), 2u);
        EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), 32);
        EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->next->data)), 16);
        g_list_free(icons);
        EXPECT_EQ(recorded_icon_count(), 2u);
        // A new pair replaces the record instead of adding to it.
        apply_window_icon(win, *shell.context().assets->get("/logo.png"));
        EXPECT_EQ(recorded_icon_count(), 2u);
        // Bytes that cannot be read as an image must leave the earlier pair recorded.
        apply_window_icon(win, "not an image");
        EXPECT_EQ(recorded_icon_count(), 2u);
        // A scale change sets a fresh pair.
        GList* before = gtk_window_get_icon_list(win);
        // Kept only to compare addresses later; the list holds no reference to the image, so it is
        // not used after the change.
        GdkPixbuf* old_big = GDK_PIXBUF(before->data);
        g_list_free(before);
        // Announces a scale change without the factor really changing, which is enough to run the
        // handler.
        g_object_notify(G_OBJECT(win), "scale-factor");
        GList* after = gtk_window_get_icon_list(win);
        EXPECT_NE(GDK_PIXBUF(after->data), old_big);
        EXPECT_EQ(g_list_length(after), 2u);
        g_list_free(after);

        // Leaves the page time to paint before the whole virtual screen is captured.
        pump_for(500ms);
        std::string shot = std::string(SHELL_ARTIFACT_DIR) + "/shell-window.png";
        std::string command = "import -window root " + shot;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;

        // The window cannot be made smaller than 400 x 560.
        gtk_window_resize(win, 100, 100);
        // The wait's result is not checked, since the size comparisons below fail anyway if the
        // window never changed.
        pump_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(view)) != 460; }, 2s);
        EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view)), 400);
        EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 560);
    });
    EXPECT_EQ(code, 0);
}

TEST(ShellWindow, LightThemeGivesTheLightBackground) {
    Harness h;
    h.options.theme = "light";
    h.run([](Shell& shell) { EXPECT_EQ(view_background(shell.main_web_view()), (Rgb{243, 237, 226})); });
    EXPECT_EQ(background_for_theme(std::string("dark")), (Rgb{13, 17, 24}));
    // No theme at all gives the same colour as the dark one.
    EXPECT_EQ(background_for_theme(std::nullopt), (Rgb{13, 17, 24}));
}

// For each table entry the page itself fetches the path and hashes what it received with Web
// Crypto, and the result must equal the libsodium digest of the decoded asset. This covers the
// whole way through the scheme handler, not just the table.
TEST(ShellAssets, EveryPathIsServedWithItsExactBytesAndHeaders) {
    Harness h;
    h.run([](Shell& shell) {
        WebKitWebView* view = shell.main_web_view();
        for (const auto& [path, bytes] : shell.context().assets->all()) {
            SCOPED_TRACE(std::string(path));
            unsigned char digest[32];
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            // 64 hex digits and the terminating zero.
            char hex[65];
            sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
            std::string url;
            // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be
            // negative and miss the test. "/caf é.txt" becomes "/caf%20%C3%A9.txt", as in a real
            // request.
            for (unsigned char c : std::string(path)) {
                if (c == ' ' || c >= 0x80) {
                    char esc[4];
                    std::snprintf(esc, sizeof esc, "%%%02X", c);
                    url += esc;
                } else {
                    url += static_cast<char>(c);
                }
            }
            // The raw string is interrupted to insert the address. Serialising it as JSON gives a
            // quoted and escaped JavaScript string literal, so no character in a path can break
            // the script.
            std::string text = js(view, R"(
                const r = await fetch()" + json::serialize(json::value(url)) + R"();
                const body = new Uint8Array(await r.arrayBuffer());
                const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', body));
                return {status: r.status, length: body.length, type: r.headers.get('Content-Type'),
                        csp: r.headers.get('Content-Security-Policy'),
                        sha: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')};)");
            json::value v = json::parse(text);
            EXPECT_EQ(v.at("status").as_int64(), 200) << text;
            EXPECT_EQ(v.at("length").as_int64(), static_cast<std::int64_t>(bytes.size()));
            EXPECT_EQ(v.at("sha").as_string(), hex);
            bool html = std::string_view(path).ends_with(".html");
            // A missing header arrives as null, so this requires the policy on HTML pages and its
            // absence on everything else.
            EXPECT_EQ(v.at("csp").is_string(), html) << text;
            if (html) {
                // The start page's hash is expected on each HTML page, because the script hash is
                // shared by all paths.
                EXPECT_EQ(std::string(v.at("csp").as_string()),
                          shell.context().csp + "; script-src 'self' " +
                              std::string(shell.context().assets->csp_hashes("/index.html")[0]));
            }
            if (path == "/style.css") {
                EXPECT_EQ(v.at("type").as_string(), "text/css");
            }
        }
    });
}

TEST(ShellAssets, ScriptsThatBreakThePolicyAreBlocked) {
    Harness h;
    h.run([](Shell& shell) {
        WebKitWebView* view = shell.main_web_view();
        // Shows that the permitted script did run; without this the undefined flags below could
        // simply mean that no script ran at all.
        EXPECT_EQ(js(view, "return window.appRan === true"), "true");
        EXPECT_EQ(js(view, "return window.inlineRan === undefined"), "true");
        EXPECT_EQ(js(view, "return window.dataRan === undefined"), "true");
        EXPECT_EQ(js(view, "return window.evalRan === undefined && typeof window.evalBlocked === 'string'"), "true");
        std::string violations = js(view, "return window.violations");
        EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
        // Navigation away from the program's pages is not followed.
        js(view, "location.href = 'http://127.0.0.1:9/'; return 1");
        pump_for(300ms);
        EXPECT_STREQ(webkit_web_view_get_uri(view), "quorvel://localhost/index.html");
    });
}

TEST(ShellBridge, CommandsTravelToTheProgramAndTheirAnswersBack) {
    Harness h;
    std::atomic<bool> on_ui{true};
    std::vector<std::thread> workers;
    h.hooks.on_command = [&](const std::string& name, json::object args, Responder respond) {
        // Once a call arrives on another thread the flag stays false, so the single check at the
        // end covers every command.
        on_ui = on_ui && on_ui_thread();
        if (name == "echo" || name == "slow") {
            auto delay = name == "slow" ? 400ms : 20ms;
            // The worker takes copies of the arguments and the responder, because the handler
            // returns long before the answer is sent.
            workers.emplace_back([args, respond, delay] {
                std::this_thread::sleep_for(delay);
                respond(json::value(args));
                // The first answer settles the call; this one must not change what the page
                // receives.
                respond(std::unexpected(std::string("a second answer is ignored")));
            });
            return true;
        }
        if (name == "fail") {
            respond(std::unexpected(std::string("Fehler: \u00fcberall \"kaputt\"")));
            return true;
        }
        // Returning true claims the command. When the last copy of the responder is destroyed
        // unanswered, the page still gets an error, so its promise does not stay open.
        if (name == "drop") return true;  // the responder goes away unanswered
        // False means the name is unknown to the program, which reaches the page as "command ...
        // not found".
        return false;
    };
    h.run([&](Shell& shell) {
        WebKitWebView* view = shell.main_web_view();
        EXPECT_EQ(invoke(view, "echo", R"({"x":1,"s":"ä"})"), json::parse(R"({"ok":{"x":1,"s":"ä"}})"));
        EXPECT_EQ(invoke(view, "fail"), json::parse(R"({"err":"Fehler: überall \"kaputt\""})"));
        EXPECT_EQ(invoke(view, "drop"), json::parse(R"({"err":"the command ended without an answer"})"));
        EXPECT_EQ(invoke(view, "nope"), json::parse(R"({"err":"command nope not found"})"));
        // The handler compares names with case, so "Echo" is not "echo".
        EXPECT_EQ(invoke(view, "Echo"), json::parse(R"({"err":"command Echo not found"})"));
        // A slow command does not hold up the loop or a later command.
        std::string order = js(view, R"(
            const seen = [];
            const slow = window.quorvel.invoke('slow', {}).then(() => seen.push('slow'));
            const fast = window.quorvel.invoke('echo', {}).then(() => seen.push('echo'));
            await Promise.all([slow, fast]);
            return seen;)");
        // Both calls start before either is awaited. The slow one takes 400 ms and the other 20
        // ms, so finishing order is the reverse of starting order only if they really overlap.
        EXPECT_EQ(order, R"(["echo","slow"])");
    });
    // A thread still joinable when its object is destroyed would end the process, so this comes
    // before the vector goes away. The vector itself is filled only by the command handler and
    // read here after the loop has ended.
    for (auto& w : workers) w.join();
    EXPECT_TRUE(on_ui);
}

TEST(ShellBridge, StateEventsReachThePageListener) {
    Harness h;
    h.run([](Shell& shell) {
        WebKitWebView* view = shell.main_web_view();
        // An event sent before the page has registered its listener would be lost, so registration
        // is awaited first.
        ASSERT_EQ(js(view, "return await window.listening"), "true");
        // The UI thread is blocked in join() while emit runs, so emit has to return without
        // waiting for the UI thread or this would deadlock. The join also keeps the reference to
        // the shell valid.
        std::thread([&shell] { shell.emit("state", R"({"n":1,"text":"</script>"})"); }).join();
        ASSERT_TRUE(pump_until([&] { return js(view, "return window.events.length") == "1"; }, 5s));
        EXPECT_EQ(json::parse(js(view, "return window.events[0]")), json::parse(R"({"n":1,"text":"</script>"})"));
        // Events nobody listens to, payloads that are not JSON and bad names go nowhere.
        shell.emit("other", R"({"n":2})");
        shell.emit("state", "not json");
        shell.emit("sta te", "{}");
        // Acts as a marker after the three that must be dropped: when the second recorded event is
        // this one, none of them was delivered before it.
        shell.emit("state", R"({"n":3})");
        ASSERT_TRUE(pump_until([&] { return js(view, "return window.events.length") == "2"; }, 5s));
        EXPECT_EQ(js(view, "return window.events[1].n"), "3");
        // After unlistening, the page gets nothing more.
        js(view, R"(
            window.late = [];
            const off = await window.quorvel.listen('state', (p) => window.late.push(p));
            await off();
            return 1;)");
        shell.emit("state", R"({"n":4})");
        // The page's own listener is still registered, so its third event proves that the delivery
        // took place and that the removed listener's empty list is not just a matter of timing.
        ASSERT_TRUE(pump_until([&] { return js(view, "return window.events.length") == "3"; }, 5s));
        EXPECT_EQ(js(view, "return window.late.length"), "0");
    });
}

TEST(ShellBridge, BuiltinsOutsideTheCapabilityAreRefused) {
    Harness h;
    h.run([](Shell& shell) {
        WebKitWebView* view = shell.main_web_view();
        for (const char* command :
             {"plugin:clipboard-manager|write_text", "plugin:window|close", "plugin:window|hide", "plugin:app|exit",
              "plugin:webview|create_webview_window"}) {
            SCOPED_TRACE(command);
            json::value answer = invoke(view, command, R"({"text":"x","label":"main"})");
            // Fatal, because looking up a missing "err" would throw.
            ASSERT_TRUE(answer.as_object().contains("err")) << json::serialize(answer);
            EXPECT_NE(std::string(answer.at("err").as_string()).find("not allowed"), std::string::npos);
        }
        // Neither the refused close nor the refused hide may have had an effect, and the calls
        // that follow show the loop still running after the refused exit.
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell.main_window())));
        EXPECT_EQ(invoke(view, "plugin:app|name"), json::parse(R"({"ok":"Quorvel"})"));
        EXPECT_EQ(invoke(view, "plugin:app|version"), json::parse(R"({"ok":"0.3.2"})"));
        EXPECT_EQ(invoke(view, "plugin:window|title"), json::parse(R"({"ok":"Quorvel"})"));
        // Listening is granted, so this call gets past the permission check and is refused for its
        // event name, which contains a space. The message therefore differs from the refusals
        // above.
        EXPECT_EQ(invoke(view, "plugin:event|listen", R"({"event":"bad name","handler":1})"),
                  json::parse(R"({"err":"invalid args `event` for command `plugin:event|listen`"})"));
    });
}

TEST(ShellClipboard, TextWrittenFromAWorkerReachesTheClipboard) {
    Harness h;
    std::thread worker;
    h.hooks.on_command = [&](const std::string& name, json::object args, Responder respond) {
        if (name != "copy_text") return false;
        std::string text(args.at("text").as_string());
        // The handler returns at once and leaves the write to the thread, so the UI loop stays
        // free meanwhile.
        worker = std::thread([text, respond] {
            auto done = write_clipboard_text(text);
            // A failed write would also arrive under "ok", carrying its error text, so the
            // comparison with null is what tells success from failure.
            respond(done ? json::value(nullptr) : json::value(done.error()));
        });
        return true;
    };
    h.run([&](Shell& shell) {
        EXPECT_EQ(invoke(shell.main_web_view(), "copy_text", R"({"text":"QV-ABC \u00e4"})"),
                  json::parse(R"({"ok":null})"));
        // Runs the main loop until the text has arrived, and returns a copy that the caller has to
        // free.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        ASSERT_TRUE(text);
        EXPECT_STREQ(text, "QV-ABC \u00e4");
        g_free(text);
    });
    // The thread exists only if the command reached the handler.
    if (worker.joinable()) worker.join();
}

// Starts the second-start helper and waits for its exit status (-1: did not end in time).
int second_start(const std::string& app_id, const std::function<bool()>& also = [] { return true; }) {
    // GLib wants a null-terminated array of non-const strings. The id stays valid because the
    // caller's string outlives this function.
    gchar* argv[] = {const_cast<gchar*>(SHELL_SECOND_START), const_cast<gchar*>(app_id.c_str()), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    // The child must not be reaped by GLib itself, or the watch below could not collect its exit
    // status.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
        ADD_FAILURE() << "spawn failed: " << error->message;
        g_error_free(error);
        return -1;
    }
    int status = -1;
    bool ended = false;
    // The watch reports through the main loop, which keeps turning meanwhile. Blocking for the
    // child here would stop the first shell from answering it.
    guint watch = g_child_watch_add(
        pid,
        [](GPid, gint s, gpointer data) {
            auto* p = static_cast<std::pair<int*, bool*>*>(data);
            *p->first = s;
            *p->second = true;
        },
        new std::pair<int*, bool*>(&status, &ended));
    // The helper's exit and the hook in the first shell can come in either order, so both are
    // awaited under one time limit.
    if (!pump_until([&] { return ended && also(); }, 30s)) {
        if (!ended) {
            // Kills a helper that hangs and pumps on until its end is noticed, so it does not
            // outlive the test.
            kill(pid, SIGKILL);
            pump_until([&] { return ended; }, 5s);
        }
        g_source_remove(watch);
        return -1;
    }
    g_spawn_close_pid(pid);
    // The watch delivers a raw wait status: a normal end gives its exit code, while an end by a
    // signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ShellSecondStart, FocusesTheFirstWindowAndExitsZero) {
    Harness h;
    int handed_over = 0;
    h.hooks.on_second_instance = [&] { ++handed_over; };
    h.run([&](Shell& shell) {
        GtkWindow* main = shell.main_window();
        // Another window takes the focus first.
        GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
        gtk_widget_show_all(other);
        gtk_window_present(GTK_WINDOW(other));
        // The main window has to lose the focus first, otherwise finding it active later would
        // prove nothing.
        ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }, 5s));
        EXPECT_FALSE(gtk_window_is_active(main));

        EXPECT_EQ(second_start(h.app_id(), [&] { return handed_over == 1; }), 0);
        EXPECT_EQ(handed_over, 1);
        // Activation goes through the window manager and takes effect later, so it is polled for.
        EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(main); }, 5s));
        gtk_widget_destroy(other);

        // A window hidden by a close stays hidden.
        gtk_widget_hide(GTK_WIDGET(main));
        // The start is still handed over and the helper still exits with 0, but the window must
        // not reappear. The short pause gives a wrong show the time to become visible.
        EXPECT_EQ(second_start(h.app_id(), [&] { return handed_over == 2; }), 0);
        pump_for(200ms);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));
    });
}

// Follows a close with the network up: the window is hidden at once, stop_network gets a callback,
// and the loop ends with 0 after the callback has been called from the worker thread.
TEST(ShellClose, WithARunningNetworkHidesStopsAndExitsZero) {
    Harness h;
    h.body_ends_loop = true;
    std::atomic<bool> stopped{false};
    std::atomic<bool> hidden_before_stop{false};
    GtkWindow* window = nullptr;
    std::thread stopper;
    h.hooks.network_running = [] { return true; };
    h.hooks.stop_network = [&](std::function<void()> done) {
        // The callback is copied because the parameter is gone once the hook returns; the other
        // captures are locals of the test, which joins the thread before leaving.
        stopper = std::thread([&, done] {
            std::this_thread::sleep_for(300ms);
            // Set before done(), since done() is what allows the loop to end.
            stopped = true;
            done();
        });
    };
    auto start = Clock::now();
    int code = h.run([&](Shell& shell) {
        window = shell.main_window();
        gtk_window_close(window);
        pump_for(50ms);
        // Read 50 ms after the close while stopping takes 300 ms, so it is true only if hiding did
        // not wait for the network.
        hidden_before_stop = !gtk_widget_get_visible(GTK_WIDGET(window)) && !stopped;
    });
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(hidden_before_stop);
    EXPECT_TRUE(stopped);
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(ShellClose, WithoutANetworkClosesAtOnceAndStopsNothing) {
    Harness h;
    // The exit must come from the close alone; an exit requested by the harness would hide a close
    // that does not end the loop.
    h.body_ends_loop = true;
    bool stop_called = false;
    h.hooks.network_running = [] { return false; };
    h.hooks.stop_network = [&](std::function<void()> done) {
        stop_called = true;
        // Calls back even though this hook should stay unused, so a wrong call shows up in
        // stop_called and not as a loop that never ends.
        done();
    };
    Shell* seen = nullptr;
    int code = h.run([&](Shell& shell) {
        seen = &shell;
        gtk_window_close(shell.main_window());
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(stop_called);
}

}  // namespace
}  // namespace quorvel::shell
