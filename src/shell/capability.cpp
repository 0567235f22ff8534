/*
 * Expands permission identifiers into tables of allowed and denied commands and answers whether a
 * caller may run one. The facility list feeds permission_data, which builds the identifier maps
 * once; Permissions::resolve walks them with expand and stores a grant for each command it
 * reaches. admits then searches those tables by command and compares the caller's window, web view
 * and context with the grants. The tables must stay sorted, because the search is binary.
 */
#include "src/shell/capability.hpp"

#include "rt/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace quorvel::shell {
namespace {

// Each name listed here becomes an allow and a deny permission; moving one from others to defaults
// grants it to every capability that uses the facility's default set.
struct Facility {
    std::string_view name;
    std::vector<std::string_view> defaults;  // commands of its default set
    std::vector<std::string_view> others;    // commands outside the default set
};

// The shell's permission data: each command has "allow-<command>" and
// "deny-<command>" permissions, and each facility a "default" set.
const std::vector<Facility>& facilities() {
    // Built on the first call and kept until the program ends. The views refer to string literals,
    // so they stay valid.
    static const std::vector<Facility> list{
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
        {"window",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "theme",
          "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
          "internal_toggle_maximize"},
         {"create", "close", "destroy", "hide", "show", "minimize", "unminimize", "maximize", "unmaximize",
          "set_size", "set_position", "set_title", "set_focus", "set_fullscreen", "start_dragging"}},
        {"webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
         {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
          "set_webview_focus", "reparent"}},
        {"app",
         {"version", "name", "shell_version", "identifier", "installer_kind", "supports_multiple_windows",
          "register_listener", "remove_listener"},
         {"app_show", "app_hide", "exit", "restart"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
        {"resources", {"close"}, {}},
        {"menu",
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
          "set_accelerator", "is_checked", "set_checked", "set_icon"},
         {}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_icon_as_template", "set_show_menu_on_left_click"},
         {}},
        // The clipboard plugin's default set is empty: the page copies through the program.
        {"clipboard-manager", {}, {"write_text", "read_text", "write_image", "read_image", "write_html", "clear"}},
    };
    return list;
}

// Each name here needs an entry in facilities(), or expanding "core:default" meets an unknown
// identifier and aborts. The clipboard plugin is not among them, so the core set grants none of
// its commands.
constexpr std::string_view core_facilities[] = {"path", "image", "event", "window", "webview",
                                                "app", "resources", "menu", "tray"};

// Permission id -> what it expands to (other ids) or the command it allows/denies.
struct PermissionData {
    // The transparent std::less<> lets expand look up a string_view without building a string.
    std::map<std::string, std::vector<std::string>, std::less<>> sets;
    std::map<std::string, std::string, std::less<>> allows;  // id -> command key
    std::map<std::string, std::string, std::less<>> denies;
};

// Initialisation of a local static runs once even if several threads arrive together; afterwards
// the maps are only read.
const PermissionData& permission_data() {
    static const PermissionData data = [] {
        PermissionData d;
        for (const Facility& f : facilities()) {
            // The "core:" prefix belongs to the permission identifier and not to the command key:
            // "core:window:allow-close" maps to "plugin:window|close".
            std::string prefix = f.name == "clipboard-manager" ? "clipboard-manager:" : "core:" + std::string(f.name) + ":";
            std::vector<std::string> defaults;
            auto add = [&](std::string_view command, bool is_default) {
                std::string key = "plugin:" + std::string(f.name) + "|" + std::string(command);
                d.allows[prefix + "allow-" + std::string(command)] = key;
                d.denies[prefix + "deny-" + std::string(command)] = key;
                if (is_default) defaults.push_back(prefix + "allow-" + std::string(command));
            };
            for (auto c : f.defaults) add(c, true);
            for (auto c : f.others) add(c, false);
            // An empty default set is stored too, so its identifier is known and expands to
            // nothing instead of aborting.
            d.sets[prefix + "default"] = std::move(defaults);
        }
        std::vector<std::string> core;
        for (auto f : core_facilities) core.push_back("core:" + std::string(f) + ":default");
        d.sets["core:default"] = std::move(core);
        return d;
    }();
    return data;
}

// Sets are tried first, then allows, then denies. "core:default" is at depth 0,
// "core:window:default" at 1 and "core:window:allow-title" at 2. The std::set arguments drop
// duplicates from overlapping sets and keep the keys in the order that find needs.
void expand(const PermissionData& data, std::string_view id, std::set<std::string>& allow,
            std::set<std::string>& deny, int depth) {
    // The limit stops a set that contains itself, directly or through others, before it exhausts
    // the stack.
    if (depth > 8) {
        QV_ERROR("quorvel::shell", "permission sets nest too deeply", {"id", std::string(id)});
        std::abort();
    }
    if (auto s = data.sets.find(id); s != data.sets.end()) {
        for (const auto& inner : s->second) expand(data, inner, allow, deny, depth + 1);
    } else if (auto a = data.allows.find(id); a != data.allows.end()) {
        allow.insert(a->second);
    } else if (auto n = data.denies.find(id); n != data.denies.end()) {
        deny.insert(n->second);
    } else {
        QV_ERROR("quorvel::shell", "unknown permission in the page capability", {"id", std::string(id)});
        std::abort();
    }
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_match(p, label); });
}

// The context must be equal, but either label is enough: a matching window admits whatever web
// view is inside it. An empty pattern list matches nothing.
bool grant_matches(const Grant& g, std::string_view window, std::string_view webview, ExecutionContext context) {
    return g.context == context && (matches_any(g.windows, window) || matches_any(g.webviews, webview));
}

// Returns null when the command has no entry. The pointer refers into the table and lasts only
// while the table is unchanged.
const std::vector<Grant>* find(const std::vector<std::pair<std::string, std::vector<Grant>>>& table,
                               std::string_view command) {
    auto it = std::lower_bound(table.begin(), table.end(), command,
                               [](const auto& entry, std::string_view c) { return entry.first < c; });
    return it != table.end() && it->first == command ? &it->second : nullptr;
}

}  // namespace

// With no web-view patterns, the window label alone decides. "plugin:window|title" passes from
// "main", but "plugin:window|close" does not, as close is outside the default set.
Capability page_capability() {
    return Capability{{"main"}, {}, ExecutionContext::Local, {"core:default"}};
}

// Works without recursion by remembering the latest star and where its run of text ends. For
// "ma*n" and "main", the star first takes nothing, 'n' fails against 'i', the star takes the 'i',
// and 'n' then matches.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Goes back to just after the star and lets it cover one more character. Earlier stars
            // need no retry, since the latest one can absorb whatever they could have given up.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left at the end match an empty run, so "main*" fits "main"; other pattern characters
    // left over mean failure.
    return p == pattern.size();
}

// Every key gets a copy of the same grant, because one capability has one context and one set of
// labels. Walking the ordered sets leaves both tables sorted.
Permissions Permissions::resolve(const Capability& capability) {
    std::set<std::string> allow, deny;
    for (const auto& id : capability.permissions) expand(permission_data(), id, allow, deny, 0);
    Grant grant{capability.context, capability.windows, capability.webviews};
    Permissions out;
    for (const auto& key : allow) out.allowed_.push_back({key, {grant}});
    for (const auto& key : deny) out.denied_.push_back({key, {grant}});
    return out;
}

// Denials are checked first, so a matching one wins over any allowance. A denial for another
// window or context has no effect here, and a command without an allowed entry is refused.
bool Permissions::admits(std::string_view command, std::string_view window, std::string_view webview,
                         ExecutionContext context) const {
    if (const auto* denied = find(denied_, command))
        for (const Grant& g : *denied)
            if (grant_matches(g, window, webview, context)) return false;
    const auto* grants = find(allowed_, command);
    if (!grants) return false;
    return std::any_of(grants->begin(), grants->end(),
                       [&](const Grant& g) { return grant_matches(g, window, webview, context); });
}

}  // namespace quorvel::shell
