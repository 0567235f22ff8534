#pragma once

// Keeps time for the application-level pings of one relay connection: makes each ping's
// payload, remembers the one outstanding ping, measures the round trip when its Pong comes
// and says when it counts as lost.
//
//   idle --new_ping--> waiting --matching pong / timeout--> idle
//                      waiting --new_ping--> waiting (the old ping no longer matches)
//
// Used from one connection's task only; no lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.hpp"
#include "rt/random.hpp"

namespace zevo::relay {

class PingTracker {
 public:
  // Fixed by our design: a ping answered in less than this still gets this long.
  static constexpr std::chrono::milliseconds min_timeout{500};

  explicit PingTracker(quorvel::rt::Duration max_timeout = std::chrono::seconds(5)) : max_timeout_(max_timeout) {}

  // The payload of the next Ping frame; replaces any outstanding ping. Its timeout is three
  // round trips of the last answer, within [500 ms, max_timeout], or max_timeout before any.
  std::array<std::uint8_t, 8> new_ping(quorvel::rt::Instant now, quorvel::rt::Random& random);
  // Records the answer when `data` is the outstanding ping's payload; otherwise nothing.
  void pong_received(quorvel::rt::Instant now, const std::array<std::uint8_t, 8>& data);
  // When the outstanding ping counts as lost; none while idle.
  std::optional<quorvel::rt::Instant> deadline() const;
  // At or past the deadline: clears the outstanding ping and returns true (the connection is
  // to be ended). Otherwise false.
  bool on_timeout(quorvel::rt::Instant now);

  // Gives the outstanding ping up whatever its deadline (the timeout wait fired).
  void expire();

  std::optional<quorvel::rt::Duration> last_rtt() const { return last_rtt_; }
  bool outstanding() const { return outstanding_.has_value(); }

 private:
  struct Outstanding {
    std::array<std::uint8_t, 8> data;
    quorvel::rt::Instant deadline;
    quorvel::rt::Instant sent_at;
  };
  std::optional<quorvel::rt::Duration> last_rtt_;
  std::optional<Outstanding> outstanding_;
  quorvel::rt::Duration max_timeout_;
};

// Completes when the ping that is outstanding now passes its deadline (then cleared); never
// completes while none is outstanding. Make a fresh wait on each pass of the loop.
boost::asio::awaitable<void> poll_ping_timeout(PingTracker& tracker);

}  // namespace zevo::relay
