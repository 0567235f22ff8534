/*
 * Runs the program's one window and carries messages between its web page and the program.
 * Shell::build registers the GTK application, and the first command line that run() delivers
 * creates the window. A page call arrives as a script message, passes handle_call, goes to a
 * built-in command or the on_command hook, and is answered through a Responder. Events travel the
 * other way as scripts evaluated in the view. Impl's state has no lock and belongs to the UI
 * thread, so answers, events and exit requests are posted there, the latter two through weak
 * pointers that let late tasks lapse.
 */
#include "src/shell/shell.hpp"

#include "rt/log.hpp"
#include "src/shell/asset_protocol.hpp"
#include "src/shell/bridge.hpp"
#include "src/shell/ui_thread.hpp"
#include "src/shell/window_icon.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>

namespace quorvel::shell {

namespace json = boost::json;

namespace {

constexpr const char* log_target = "quorvel::shell";
// start_uri and own_uri repeat this scheme as literal text, so a change here must be made in both
// of them as well.
constexpr const char* scheme = "quorvel";
constexpr const char* start_uri = "quorvel://localhost/index.html";
constexpr const char* main_label = "main";
constexpr int window_width = 460, window_height = 720;
constexpr int window_min_width = 400, window_min_height = 560;

// A null URI, as a view without a page may report, counts as foreign.
bool own_uri(const char* uri) { return uri && g_str_has_prefix(uri, "quorvel:"); }

// The pointer refers into `args` and is null when the key is absent.
const json::value* arg(const json::object& args, std::string_view key) { return args.if_contains(key); }

}  // namespace

// ---- answers -------------------------------------------------------------------------------

struct Responder::Pending {
    WebKitScriptMessageReply* reply;  // referenced; released on the UI thread
    JSCContext* js;                   // referenced; released on the UI thread
    // The atomic exchange on this flag picks exactly one winner when copies of a Responder are
    // called from several threads at once.
    std::atomic<bool> answered{false};

    Pending(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // Runs on whichever thread drops the last Responder copy. If nobody has answered, the page
    // gets an error instead of a promise that stays pending.
    ~Pending() {
        if (!answered.exchange(true))
            deliver(bridge_answer(std::unexpected(std::string("the command ended without an answer"))));
    }

    // Moves both references out of the object and into the posted task. The task captures the raw
    // pointers and not `this`, because the Pending may be destroyed before the UI thread gets to
    // it.
    void deliver(std::string text) {
        WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
        JSCContext* c = std::exchange(js, nullptr);
        if (!r) return;
        run_on_ui_thread([r, c, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(c, text.c_str());
            webkit_script_message_reply_return_value(r, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

void Responder::operator()(CommandResult result) const {
    // A Responder that was moved from has no pending_ and ignores the call.
    if (pending_ && !pending_->answered.exchange(true)) pending_->deliver(bridge_answer(result));
}

// ---- the shell -----------------------------------------------------------------------------

struct Shell::Impl : std::enable_shared_from_this<Impl> {
    ShellContext context;
    ShellOptions options;
    ShellHooks hooks;
    // Set by Shell::build once the Shell exists, and needed by setup() for the on_setup hook.
    Shell* owner = nullptr;

    GtkApplication* app = nullptr;
    // The window and the view are borrowed from GTK. The "destroy" handler sets both to null, so
    // null means there is no window, and code that runs late must test for it.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // This and `content` are references of our own, released in ~Shell after the window is
    // destroyed.
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Separates the first command line, which opens the window, from those of later starts.
    bool setup_done = false;
    int exit_code = 0;  // UI thread
    // Listeners of the page in "main": handler id -> event name. UI thread.
    std::map<std::uint64_t, std::string> listeners;

    void setup();
    void create_window();
    void second_instance();
    bool close_requested();
    void quit(int code) {
        // Stored before the loop is told to end, because run() reads it as soon as the loop has
        // returned.
        exit_code = code;
        if (app) g_application_quit(G_APPLICATION(app));
    }
    void handle_call(const char* message, Responder respond);
    void handle_builtin(const std::string& command, const json::object& args, Responder respond);
    // Evaluates the script once if at least one listener has this event name, however many there
    // are. Without a listener or a view the event is dropped, not queued.
    void deliver(const std::string& event, const std::string& script) {
        if (!view) return;
        bool listened = false;
        for (const auto& [id, name] : listeners) listened = listened || name == event;
        if (!listened) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    void serve(WebKitURISchemeRequest* request);
};

Rgb background_for_theme(const std::optional<std::string>& theme) {
    if (theme && *theme == "light") return {243, 237, 226};
    return {13, 17, 24};
}

// Answers one request for the program's own scheme from the asset table. The table pointer can be
// dereferenced because Shell::build refuses a context without one.
void Shell::Impl::serve(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = serve_asset(*context.assets, context.csp, path ? path : "");
    if (!response) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset %s not found", path ? path : "");
        // WebKit does not take over the error, so it is freed here.
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = response->body.size();
    // g_bytes_new copies the body. WebKit may read the stream after this method has returned, when
    // `response` no longer exists.
    GBytes* bytes = g_bytes_new(response->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(reply, 200, "OK");
    webkit_uri_scheme_response_set_content_type(reply, response->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", response->mime.c_str());
    if (response->content_security_policy)
        soup_message_headers_replace(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    // The response takes ownership of the headers, which is why they are not released here.
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

// Decides in a fixed order: the page's origin, the form of the message, then built-in or program
// command. Each rejection answers at once, so the page learns the reason instead of waiting for
// the Responder to lapse.
void Shell::Impl::handle_call(const char* message, Responder respond) {
    // Calls count only from the program's own pages.
    if (!view || !own_uri(webkit_web_view_get_uri(view))) {
        respond(std::unexpected(std::string("calls from remote content are not allowed")));
        return;
    }
    auto call = parse_bridge_call(message ? message : "");
    if (!call) {
        respond(std::unexpected(call.error()));
        return;
    }
    if (is_builtin_command(call->command)) {
        if (!context.permissions.admits(call->command, main_label, main_label, ExecutionContext::Local)) {
            respond(std::unexpected(call->command + " not allowed: the page's capability does not grant it"));
            return;
        }
        handle_builtin(call->command, call->args, std::move(respond));
        return;
    }
    std::string name = call->command;
    // The hook gets a copy of `respond`, which leaves this one usable for the "not found" answer.
    // If the hook had already answered and still returned false, the second answer would be
    // ignored.
    if (!hooks.on_command || !hooks.on_command(name, std::move(call->args), respond))
        respond(std::unexpected("command " + name + " not found"));
}

// Expects the permission check to be done by handle_call. Each branch must answer before it
// returns; the window queries are tied to `window`, so once it is gone they fall through to "not
// found" at the end.
void Shell::Impl::handle_builtin(const std::string& command, const json::object& args, Responder respond) {
    auto invalid = [&](std::string_view key) {
        respond(std::unexpected("invalid args `" + std::string(key) + "` for command `" + command + "`"));
    };
    if (command == "plugin:event|listen") {
        const json::value* event = arg(args, "event");
        const json::value* handler = arg(args, "handler");
        if (!event || !event->is_string() || !valid_event_name(event->as_string())) return invalid("event");
        // Only whole numbers from 0 up are accepted; 7.5 or a string is refused.
        if (!handler || !handler->is_int64() || handler->as_int64() < 0) return invalid("handler");
        // The handler id is the key, so listening again with the same id replaces the event name.
        // With handler 7 and event "state" the map holds 7 -> "state", and unlisten with eventId 7
        // removes it.
        listeners[static_cast<std::uint64_t>(handler->as_int64())] = std::string(event->as_string());
        return respond(json::value(nullptr));
    }
    if (command == "plugin:event|unlisten") {
        const json::value* id = arg(args, "eventId");
        if (!id || !id->is_int64()) return invalid("eventId");
        // An unknown id erases nothing and still succeeds. A negative id wraps to a value above
        // any that listen can store, so it matches no entry.
        listeners.erase(static_cast<std::uint64_t>(id->as_int64()));
        return respond(json::value(nullptr));
    }
    if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
        const json::value* event = arg(args, "event");
        if (!event || !event->is_string() || !valid_event_name(event->as_string())) return invalid("event");
        if (command == "plugin:event|emit_to") {
            const json::value* target = arg(args, "target");
            if (!target || !target->is_string()) return invalid("target");
            // There is just the one view, so any other target is answered as done without
            // delivering anything.
            if (target->as_string() != main_label) return respond(json::value(nullptr));
        }
        const json::value* payload = arg(args, "payload");
        auto script = delivery_script(event->as_string(), payload ? json::serialize(*payload) : "null");
        // This already runs on the UI thread, so the event goes straight to deliver() without
        // being posted.
        if (script) deliver(std::string(event->as_string()), *script);
        return respond(json::value(nullptr));
    }
    if (command == "plugin:app|name") return respond(json::value(context.product_name));
    if (command == "plugin:app|identifier") return respond(json::value(context.identifier));
    if (command == "plugin:app|version")
        return respond(json::value(std::to_string(context.version.major) + "." + std::to_string(context.version.minor) +
                                   "." + std::to_string(context.version.patch)));
    if (command == "plugin:window|title" && window) return respond(json::value(gtk_window_get_title(window)));
    if (command == "plugin:window|is_visible" && window)
        return respond(json::value(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))));
    if (command == "plugin:window|scale_factor" && window)
        return respond(json::value(gtk_widget_get_scale_factor(GTK_WIDGET(window))));
    if (command == "plugin:window|inner_size" && window) {
        // GTK reports the allocation in logical pixels, and the page is given device pixels: a 460
        // by 720 view at scale 2 is reported as 920 by 1440.
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        return respond(json::value({{"width", gtk_widget_get_allocated_width(GTK_WIDGET(view)) * scale},
                                    {"height", gtk_widget_get_allocated_height(GTK_WIDGET(view)) * scale}}));
    }
    respond(std::unexpected("command " + command + " not found"));
}

// Builds the window from the outside in. The scheme, the bridge script, the message handler and
// the signals must all be in place before the first load at the end, or the start page could not
// be served or would run without its bridge.
void Shell::Impl::create_window() {
    // The same colour goes to the window's CSS and to the view, so the two match until the page
    // paints.
    Rgb bg = background_for_theme(options.theme);
    GtkWidget* win = gtk_application_window_new(app);
    window = GTK_WINDOW(win);
    gtk_widget_set_name(win, main_label);
    gtk_window_set_title(window, context.product_name.c_str());
    gtk_window_set_default_size(window, window_width, window_height);
    GdkGeometry geometry{};
    geometry.min_width = window_min_width;
    geometry.min_height = window_min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: rgb(" + std::to_string(bg.r) + "," + std::to_string(bg.g) + "," +
                       std::to_string(bg.b) + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitWebsiteDataManager* data;
    // Without a data directory the web view's storage stays in memory and ends with the process.
    if (options.data_dir.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        std::string dir = (options.data_dir / "webview").string();
        std::string cache = (options.data_dir / "webview" / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    }
    web_context = webkit_web_context_new_with_website_data_manager(data);
    // The web context holds its own reference to the data manager.
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        web_context, scheme,
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // As a secure scheme, the pages count as a secure context much as https pages do. The CORS
    // registration lets cross-origin requests to the scheme be made under CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

    content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(context.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The detail after "::" must equal the handler name registered below. Connecting first means
    // no message can arrive before there is someone to receive it.
    g_signal_connect(content, "script-message-with-reply-received::quorvel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         // The signal only lends the reply and the script context. Pending takes
                         // references because the answer may come long after this handler has
                         // returned.
                         auto pending = std::make_shared<Responder::Pending>(
                             webkit_script_message_reply_ref(reply),
                             static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value))));
                         char* text = jsc_value_to_json(value, 0);
                         // The text is used only during this call and can be freed right after it.
                         // A null text is treated as an empty message.
                         static_cast<Impl*>(self)->handle_call(text, Responder(std::move(pending)));
                         g_free(text);
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel", nullptr);

    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    // GDK wants channels from 0 to 1, so a red of 13 becomes about 0.051.
    GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &rgba);
    // The view shows only the program's own pages; anything else is not opened.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         // Response decisions are left to WebKit's default. They must leave here,
                         // because the cast below holds only for navigation and new-window
                         // decisions.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         // Requests for a new window are refused even for the program's own URIs,
                         // since only a plain navigation passes this test.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_uri(uri)) return FALSE;
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         // Handler ids belong to the page that registered them. A reload or
                         // navigation starts with none, and the new page has to listen again.
                         if (event == WEBKIT_LOAD_STARTED) static_cast<Impl*>(self)->listeners.clear();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    // Returning TRUE keeps GTK from destroying the window, FALSE lets the close go ahead.
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         return static_cast<Impl*>(self)->close_requested();
                     }),
                     this);
    // Clears the borrowed pointers as the widgets go away, so events still queued find no view and
    // are dropped.
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* impl = static_cast<Impl*>(self);
                         impl->window = nullptr;
                         impl->view = nullptr;
                         impl->listeners.clear();
                     }),
                     this);

    webkit_web_view_load_uri(view, start_uri);
    gtk_widget_show_all(win);
    if (auto icon = context.assets->get(icon_asset)) install_window_icon(window, std::move(*icon));
}

void Shell::Impl::setup() {
    // From here on, command lines of later starts go to second_instance instead of opening another
    // window.
    setup_done = true;
    create_window();
    if (!window) fatal_error("Quorvel konnte nicht gestartet werden: the window could not be created");
    QV_INFO(log_target, "window main opened");
    if (hooks.on_setup) hooks.on_setup(*owner);
}

// With no network running the window simply closes, and the loop ends with its last window,
// leaving exit_code at 0. Otherwise the window is only hidden and the program exits once the
// network has stopped, or at once if there is no hook to stop it.
bool Shell::Impl::close_requested() {
    bool running = hooks.network_running && hooks.network_running();
    if (!running) return false;
    gtk_widget_hide(GTK_WIDGET(window));
    if (!hooks.stop_network) {
        quit(0);
        return true;
    }
    // The stop may finish on another thread and after the Shell is gone, so the callback keeps
    // only a weak pointer and does its work on the UI thread.
    std::weak_ptr<Impl> weak = weak_from_this();
    hooks.stop_network([weak] {
        run_on_ui_thread([weak] {
            if (auto impl = weak.lock()) impl->quit(0);
        });
    });
    return true;
}

void Shell::Impl::second_instance() {
    // A window hidden by close_requested stays hidden: the program is already on its way out and
    // should not come back to the front.
    if (window && view && gtk_widget_get_visible(GTK_WIDGET(window))) {
        gtk_window_deiconify(window);
        gtk_window_present_with_time(window, GDK_CURRENT_TIME);
    }
    QV_INFO(log_target, "a later start was handed over");
    if (hooks.on_second_instance) hooks.on_second_instance();
}

std::expected<std::unique_ptr<Shell>, BuildFailure> Shell::build(ShellContext context, ShellOptions options,
                                                                 ShellHooks hooks) {
    mark_ui_thread();
    if (!context.assets) return std::unexpected(BuildFailure{false, 1, "no asset table"});
    // Unlike gtk_init, this reports a missing display to the caller instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(BuildFailure{
            false, 1, "no display: the window needs a graphical session (DISPLAY or WAYLAND_DISPLAY)"});

    auto impl = std::make_shared<Impl>();
    impl->context = std::move(context);
    impl->options = std::move(options);
    impl->hooks = std::move(hooks);
    // The id decides which running instance is found. Starts with different ids do not see each
    // other and can run side by side.
    std::string id = impl->options.application_id.empty() ? impl->context.identifier : impl->options.application_id;
    if (!g_application_id_is_valid(id.c_str()))
        return std::unexpected(BuildFailure{false, 1, "invalid application identifier " + id});

    if (impl->context.default_icon) {
        // The stride of width * 4 relies on the packed rows that decode_rgba produces; an icon 64
        // pixels wide has 256 bytes per row.
        const RgbaImage& icon = *impl->context.default_icon;
        GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                      icon.width * 4);
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    // With this flag each start, including the first, reaches the primary instance as a
    // "command-line" signal, so no "activate" handler is needed.
    impl->app = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(impl->app, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
                         auto* impl = static_cast<Impl*>(self);
                         // The first signal comes from this process's own run() and opens the
                         // window. Later ones count only when they come from another process.
                         if (!impl->setup_done) impl->setup();
                         else if (g_application_command_line_get_is_remote(line)) impl->second_instance();
                         return 0;
                     }),
                     impl.get());

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(impl->app), nullptr, &error)) {
        std::string message = error ? error->message : "the application could not be registered";
        if (error) g_error_free(error);
        return std::unexpected(BuildFailure{false, 1, message});
    }
    if (g_application_get_is_remote(G_APPLICATION(impl->app))) {
        // Another instance runs: it receives this start and brings its window forward.
        char name[] = "quorvel";
        char* argv[] = {name, nullptr};
        // In a remote instance this does not open a window; it forwards the command line to the
        // primary and returns.
        g_application_run(G_APPLICATION(impl->app), 1, argv);
        QV_INFO(log_target, "another instance runs; handed over to it");
        // The flag and the exit code 0 let the caller tell a hand-over from a real failure.
        return std::unexpected(BuildFailure{true, 0, {}});
    }
    auto shell = std::unique_ptr<Shell>(new Shell(impl));
    // Must be set before run(), since setup() dereferences it.
    impl->owner = shell.get();
    return shell;
}

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
    // Destroyed first, while Impl is still whole, because the "destroy" handler writes to its
    // fields.
    if (impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
    if (impl_->content) g_object_unref(impl_->content);
    if (impl_->web_context) g_object_unref(impl_->web_context);
    if (impl_->app) {
        // Others may still hold the application, and its handler carries a raw pointer to Impl, so
        // the handler is removed before our reference is dropped.
        g_signal_handlers_disconnect_by_data(impl_->app, impl_.get());
        g_object_unref(impl_->app);
    }
    impl_->owner = nullptr;
}

int Shell::run() {
    char name[] = "quorvel";
    char* argv[] = {name, nullptr};
    g_application_run(G_APPLICATION(impl_->app), 1, argv);
    // The code passed to quit() is returned, not the status of g_application_run, which does not
    // carry it.
    return impl_->exit_code;
}

// The script is built on the calling thread, so an event that cannot be sent is logged and dropped
// here. Whether anyone listens is checked only at delivery, so a listener added in between still
// receives it.
void Shell::emit(std::string event, std::string json_payload) {
    auto script = delivery_script(event, json_payload);
    if (!script) {
        QV_DEBUG(log_target, "event not sent", {"event", event}, {"reason", script.error()});
        return;
    }
    std::weak_ptr<Impl> weak = impl_;
    run_on_ui_thread([weak, event = std::move(event), script = std::move(*script)] {
        if (auto impl = weak.lock()) impl->deliver(event, script);
    });
}

void Shell::emit_value(std::string event, const json::value& payload) { emit(std::move(event), json::serialize(payload)); }

// The loop ends when the posted task runs, so the caller must expect to continue for a while after
// this returns.
void Shell::request_exit(int code) {
    std::weak_ptr<Impl> weak = impl_;
    run_on_ui_thread([weak, code] {
        if (auto impl = weak.lock()) impl->quit(code);
    });
}

GtkWindow* Shell::main_window() const { return impl_->window; }
WebKitWebView* Shell::main_web_view() const { return impl_->view; }
// The reference points into Impl and must not be kept beyond the Shell.
const ShellContext& Shell::context() const { return impl_->context; }

}  // namespace quorvel::shell
