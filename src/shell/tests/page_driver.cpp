/*
 * Lets a test on the UI thread wait for asynchronous page work without stopping the main loop.
 * pump_until keeps turning the default GLib context, and both pump_for and js wait through it.
 * invoke wraps a bridge call in script for js and parses the text that comes back, while
 * run_with_watchdog hands the thread to the shell's own loop and bounds it with a timer.
 */
#include "src/shell/tests/page_driver.hpp"

#include <gtk/gtk.h>

namespace quorvel::shell::test {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        // The condition is tested before the clock, so one that already holds succeeds even with a
        // zero timeout.
        if (Clock::now() > deadline) return false;
        // The iteration doesn't block, so the deadline is still checked when no event comes; the 2
        // ms sleep is taken only when nothing was dispatched.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return true;
}

void pump_for(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    pump_until([&] { return Clock::now() >= end; }, d + std::chrono::seconds(1));
}

std::string js(WebKitWebView* view, const std::string& body) {
    struct Result {
        bool done = false;
        std::string text;
    } r;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                // Undefined has no JSON form, so it is reported as plain text instead.
                char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                r->text = text ? text : "undefined";
                g_free(text);
                g_object_unref(value);
            } else {
                r->text = std::string("script error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            }
            r->done = true;
        },
        &r);
    if (!pump_until([&] { return r.done; })) return "timeout";
    return r.text;
}

json::value invoke(WebKitWebView* view, const std::string& name, const std::string& args_json) {
    // Serializing the name quotes and escapes it for the script; args_json is pasted in as it is
    // and must be a valid script expression.
    std::string text = js(view, "try { return {ok: await window.quorvel.invoke(" + json::serialize(json::value(name)) +
                                    ", " + args_json + ")}; } catch (e) { return {err: e}; }");
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    // Texts of js that aren't JSON, such as "timeout", come back as a JSON string, not as an
    // object with "ok" or "err".
    return ec ? json::value(text) : v;
}

int run_with_watchdog(Shell& shell, std::chrono::seconds limit) {
    guint watchdog = g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer s) -> gboolean {
            static_cast<Shell*>(s)->request_exit(99);
            return G_SOURCE_REMOVE;
        },
        &shell);
    int code = shell.run();
    g_source_remove(watchdog);
    return code;
}

}  // namespace quorvel::shell::test
