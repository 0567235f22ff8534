// An error value as it travels once its own type no longer matters: its text, the texts of its sources
// (outermost first) and its debug form. Shared (reference-counted) where several holders keep it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zevo {

struct ErrorReport {
  std::string message;
  std::vector<std::string> causes;
  std::string debug;

  // The message followed by ": " and each cause in turn.
  std::string long_form() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
};

using SharedError = std::shared_ptr<const ErrorReport>;

// Any error with message(), causes() and debug().
template <class E>
ErrorReport report_of(const E& e) {
  return ErrorReport{std::string(e.message()), e.causes(), e.debug()};
}

// The error's message followed by its causes.
template <class E>
std::vector<std::string> chain_of(const E& e) {
  std::vector<std::string> out{std::string(e.message())};
  for (auto& c : e.causes()) out.push_back(std::move(c));
  return out;
}

template <class E>
SharedError share_error(const E& e) {
  return std::make_shared<const ErrorReport>(report_of(e));
}

}  // namespace zevo
