#pragma once
// The page's command permissions and the check the bridge makes on every call.
//
// Built-in commands are named "plugin:<facility>|<command>" and pass only with a
// grant in the resolved table. Every other name is one of the program's own
// commands; the program has no permission data, so those are admitted without a
// lookup and go to the program's dispatcher.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::shell {

// Where the calling content comes from.
enum class ExecutionContext { Local, Remote };

struct Grant {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over web-view labels
};

struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> permissions;  // permission or set identifiers, "core:default"
};

// The page's one capability: the core default set, in the window "main", own content only.
Capability page_capability();

// "*" matches any run of characters, "?" one character; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

inline bool is_builtin_command(std::string_view name) { return name.starts_with("plugin:"); }

class Permissions {
public:
    // Expands the capability's permission sets recursively into one grant per
    // allowed command; keys sorted. Unknown identifiers abort (a build fault).
    static Permissions resolve(const Capability& capability);

    // Whether a built-in command may run for a caller in this window and web view.
    bool admits(std::string_view command, std::string_view window, std::string_view webview,
                ExecutionContext context) const;

    const std::vector<std::pair<std::string, std::vector<Grant>>>& allowed() const { return allowed_; }
    const std::vector<std::pair<std::string, std::vector<Grant>>>& denied() const { return denied_; }

private:
    std::vector<std::pair<std::string, std::vector<Grant>>> allowed_;  // sorted by command
    std::vector<std::pair<std::string, std::vector<Grant>>> denied_;   // sorted by command
};

}  // namespace quorvel::shell
