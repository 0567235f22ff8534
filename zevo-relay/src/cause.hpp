#pragma once

// An error of another library (socket, TLS, WebSocket, HTTP) kept as the source of one of
// ours: its message, the messages of its own causes, and its diagnostic form.

#include <string>
#include <vector>

namespace zevo::relay {

struct Cause {
  std::string message;
  std::vector<std::string> sources;  // outermost first
  std::string debug_form;            // empty: the message is shown

  std::string debug() const { return debug_form.empty() ? "\"" + message + "\"" : debug_form; }
  // The message followed by the messages of its sources.
  std::vector<std::string> chain() const {
    std::vector<std::string> out{message};
    out.insert(out.end(), sources.begin(), sources.end());
    return out;
  }
};

// "a: b: c" from a chain of messages.
inline std::string join_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += ": ";
    out += chain[i];
  }
  return out;
}

}  // namespace zevo::relay
