/*
 * Derives each ping's deadline from the last measured round trip and turns a matching pong into
 * the next measurement. new_ping arms the tracker; a matching pong or a timeout disarms it.
 * poll_ping_timeout reads the deadline once at its start, so a wait begun earlier knows nothing of
 * a later ping.
 */
#include "zevo-relay/src/ping_tracker.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rt/log.hpp"

namespace zevo::relay {
namespace {
constexpr std::string_view target = "zevo_relay::ping_tracker";

std::string rtt_text(quorvel::rt::Duration d) {
  return fmt::format("{}µs", std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
}  // namespace

std::array<std::uint8_t, 8> PingTracker::new_ping(quorvel::rt::Instant now, quorvel::rt::Random& random) {
  quorvel::rt::Duration timeout = max_timeout_;
  if (last_rtt_) {
    // With the default maximum of 5 s, a last round trip of 100 ms gives 300 ms, raised to 500 ms;
    // 400 ms gives 1.2 s; 3 s gives 9 s, cut to 5 s. The inner max keeps the upper bound at or
    // above the lower one, which std::clamp requires.
    timeout = std::clamp<quorvel::rt::Duration>(3 * *last_rtt_, min_timeout, std::max<quorvel::rt::Duration>(min_timeout, max_timeout_));
  }
  std::array<std::uint8_t, 8> data;
  random.fill(data);
  outstanding_ = Outstanding{data, now + timeout, now};
  QV_DEBUG(target, "Sending ping to relay server.", {"data", fmt::format("{}", data)});
  return data;
}

void PingTracker::pong_received(quorvel::rt::Instant now, const std::array<std::uint8_t, 8>& data) {
  // A late pong for a replaced ping carries other bytes, so it neither clears the current ping nor
  // distorts the round trip.
  if (!outstanding_ || outstanding_->data != data) return;
  // A receive time before the send time counts as zero, which makes the next timeout the minimum.
  const auto rtt = now >= outstanding_->sent_at ? now - outstanding_->sent_at : quorvel::rt::Duration::zero();
  QV_DEBUG(target, "Pong received from relay server", {"data", fmt::format("{}", data)}, {"rtt", rtt_text(rtt)});
  last_rtt_ = rtt;
  outstanding_.reset();
}

std::optional<quorvel::rt::Instant> PingTracker::deadline() const {
  if (!outstanding_) return std::nullopt;
  return outstanding_->deadline;
}

bool PingTracker::on_timeout(quorvel::rt::Instant now) {
  if (!outstanding_ || now < outstanding_->deadline) return false;
  expire();
  return true;
}

void PingTracker::expire() {
  if (!outstanding_) return;
  QV_DEBUG(target, "Ping timeout.", {"data", fmt::format("{}", outstanding_->data)});
  outstanding_.reset();
}

boost::asio::awaitable<void> poll_ping_timeout(PingTracker& tracker) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const auto deadline = tracker.deadline();
  if (!deadline) {
    // Idle: this wait never completes; the caller's cancellation ends it.
    timer.expires_at(quorvel::rt::Instant::max());
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  timer.expires_at(*deadline);
  // A cancelled wait throws here, so the ping is given up only when the timer really fired.
  co_await timer.async_wait(boost::asio::use_awaitable);
  // The wait stands for the ping that was outstanding when it began.
  tracker.expire();
}

}  // namespace zevo::relay
