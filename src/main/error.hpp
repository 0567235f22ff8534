#pragma once
// An error as the page sees it: a message and the chain of its causes.

#include <string>
#include <vector>

namespace quorvel {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    // The message, then each cause, each preceded by ": ".
    std::string text() const {
        std::string out = message;
        for (const auto& c : causes) out += ": " + c;
        return out;
    }
    // This error as the cause of a new outer message.
    Error wrapped(std::string outer) const {
        Error e{std::move(outer), {message}};
        e.causes.insert(e.causes.end(), causes.begin(), causes.end());
        return e;
    }
};

}  // namespace quorvel
