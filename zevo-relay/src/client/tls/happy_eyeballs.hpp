#pragma once

// The staggered TCP connect of one dial (RFC 8305): families interleaved, one new attempt
// every CONNECTION_ATTEMPT_DELAY while earlier ones run, the first address of the other
// family waits RESOLUTION_DELAY for one of the preferred family, each attempt has its own
// DIAL_ATTEMPT_TIMEOUT. No I/O: the driver feeds it events with the time and carries out
// the actions it returns.
//
//   resolving --address/timer--> attempting --connected--> won
//                                attempting --all failed, lookups done--> failed

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rt/clock.hpp"
#include "zevo-relay/src/client/errors.hpp"

namespace zevo::relay {

// Fixed by the protocol of the dial.
inline constexpr std::chrono::milliseconds RESOLUTION_DELAY{50};
inline constexpr std::chrono::milliseconds CONNECTION_ATTEMPT_DELAY{250};
inline constexpr std::chrono::milliseconds DIAL_ATTEMPT_TIMEOUT{1500};
inline constexpr std::chrono::seconds DNS_LOOKUP_TIMEOUT{3};

class HappyEyeballs {
 public:
  using Instant = quorvel::rt::Instant;
  using AttemptId = std::uint64_t;

  // Connect a new socket to `endpoint`.
  struct StartAttempt {
    AttemptId id;
    boost::asio::ip::tcp::endpoint endpoint;
  };
  // The attempt ran out of time: close its socket.
  struct AbandonAttempt {
    AttemptId id;
  };
  // The dial is over: the winner's socket is the result (all others are to be closed), or
  // the error.
  struct Finish {
    std::optional<AttemptId> winner;
    std::optional<DialError> error;
  };
  using Action = std::variant<StartAttempt, AbandonAttempt, Finish>;

  HappyEyeballs(bool prefer_ipv6, std::uint16_t port) : prefer_ipv6_(prefer_ipv6), next_ipv6_(prefer_ipv6), port_(port) {}

  // The address stream: an address, an error item, its end.
  std::vector<Action> on_address(Instant now, const boost::asio::ip::address& address);
  std::vector<Action> on_dns_error(Instant now, DialError error);
  std::vector<Action> on_dns_done(Instant now);
  // An attempt's connect (and TCP_NODELAY) finished.
  std::vector<Action> on_attempt_connected(Instant now, AttemptId id);
  std::vector<Action> on_attempt_failed(Instant now, AttemptId id, DialError error);
  // Call at or after next_deadline(): fires the timer and expires attempts past their limit.
  std::vector<Action> on_timeout(Instant now);

  // The earliest of the timer and the attempts' limits; none when only events can move it.
  std::optional<Instant> next_deadline() const;
  bool finished() const { return finished_; }
  std::size_t attempts_in_flight() const { return attempts_.size(); }

 private:
  void fail_attempt(AttemptId id, DialError error);
  std::vector<Action> progress(Instant now, std::vector<Action> actions = {});

  const bool prefer_ipv6_;
  bool next_ipv6_;
  const std::uint16_t port_;
  std::deque<boost::asio::ip::address> pending_;
  std::map<AttemptId, Instant> attempts_;  // in flight, with their limits
  std::optional<Instant> timer_;
  bool dns_done_ = false;
  bool started_ = false;
  bool finished_ = false;
  std::optional<DialError> last_error_;
  AttemptId next_id_ = 1;
};

}  // namespace zevo::relay
