// Small helpers for the path layer's machine tests: addresses, a virtual clock loop and action filters.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quic/path/actions.hpp"
#include "quic/path/types.hpp"

namespace quorvel::quic::path::testing {

using namespace std::chrono_literals;

inline SocketAddr addr(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }
inline IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

inline const Instant kT0 = Instant(std::chrono::hours(10000));

template <class T>
std::vector<T> only(const Actions& actions) {
  std::vector<T> out;
  for (const auto& a : actions)
    if (auto* v = std::get_if<T>(&a)) out.push_back(*v);
  return out;
}

// The messages of one kind among the sends.
template <class M>
std::vector<SendOnPath> sends_of(const Actions& actions) {
  std::vector<SendOnPath> out;
  for (const auto& s : only<SendOnPath>(actions))
    if (std::holds_alternative<M>(s.msg)) out.push_back(s);
  return out;
}

inline std::vector<PathEvent> path_events(const Actions& actions) {
  std::vector<PathEvent> out;
  for (const auto& e : only<EmitPath>(actions)) out.push_back(e.event);
  return out;
}

inline std::vector<std::string> event_texts(const Actions& actions) {
  std::vector<std::string> out;
  for (const auto& e : path_events(actions)) out.push_back(debug_form(e));
  return out;
}

// Runs a machine on virtual time: calls on_timeout at each deadline up to `until`, handing every batch of actions
// (with its time) to `seen`. Returns the time reached.
template <class Machine>
Instant run_until(Machine& m, Instant now, Instant until, const std::function<void(Instant, const Actions&)>& seen) {
  for (int guard = 0; guard < 100000; ++guard) {
    auto d = m.next_deadline();
    if (!d || *d > until) return until;
    now = std::max(now, *d);
    Actions out;
    m.on_timeout(now, out);
    if (!out.empty()) seen(now, out);
  }
  ADD_FAILURE() << "deadline loop did not settle";
  return until;
}

}  // namespace quorvel::quic::path::testing
