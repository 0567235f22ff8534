#pragma once
// The error of every adapter operation: a message and the messages of its
// underlying causes.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tun {

struct TunError {
    std::string message;
    // Messages of the underlying errors, nearest cause first.
    std::vector<std::string> causes;
    // errno of the system failure at the bottom of the chain, 0 when none.
    int system_error = 0;

    // The message, then ": " and each cause's message.
    std::string text() const;
};

// The system's message for `code`.
TunError system_error(int code);

// A new error with `message` whose causes are `source` and its causes.
TunError caused_by(std::string message, const TunError& source);

}  // namespace quorvel::tun
