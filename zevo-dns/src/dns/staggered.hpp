// Staggered lookups: one attempt at once and one after each delay of a table, jittered, all side by side; the
// first success wins and the rest are dropped; when all fail, their errors in the order they failed.
//
// StaggerSchedule is the pure part (takes `now`, says which attempts are due and when the next one is);
// run_staggered is the driver around it.
//
//   start ──► attempt 0 ─ ... ─► d1 ─► attempt 1 ─► ... ─► d6 ─► attempt 6
//               │ success: done (others dropped)     │ all failed: StaggeredError
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/inbox_timer.hpp"
#include "rt/random.hpp"
#include "rt/task_set.hpp"
#include "zevo-base/src/error_meta.hpp"
#include "zevo-dns/src/dns/resolver.hpp"

namespace zevo {

// Our choice: the delays, in milliseconds, after which the second to seventh attempts start.
inline constexpr std::array<std::uint64_t, 6> kStaggerDelaysMs{200, 300, 600, 1000, 2000, 3000};

// d − ⌊d/5⌋ plus a random number below ⌊2d/5⌋ milliseconds (0.8·d up to just under 1.2·d); 0 stays 0 and draws
// nothing; a span of 0 (d of 1 or 2) gives the base.
std::chrono::milliseconds add_jitter(std::uint64_t delay_ms, quorvel::rt::Random& random);

template <class E>
class StaggeredError {
 public:
  explicit StaggeredError(std::vector<E> errors, std::source_location at = std::source_location::current())
      : errors_(std::move(errors)), meta_{at} {}
  const std::vector<E>& errors() const { return errors_; }
  // "no calls succeeded: [" + the errors' messages without separator + "]".
  std::string message() const {
    std::string out = "no calls succeeded: [";
    for (const auto& e : errors_) out += e.message();
    return out + "]";
  }
  std::vector<std::string> causes() const { return {}; }
  std::string debug() const {
    std::string out = "StaggeredError {\n    errors: [\n";
    for (const auto& e : errors_) out += "        " + e.debug() + ",\n";
    return out + "    ],\n    meta: " + meta_.debug() + ",\n}";
  }

 private:
  std::vector<E> errors_;
  Meta meta_;
};

class StaggerSchedule {
 public:
  using Instant = quorvel::rt::Instant;
  // Attempt 0 starts at `start`, attempt i at start + add_jitter(delays[i-1]).
  StaggerSchedule(Instant start, std::span<const std::uint64_t> delays, quorvel::rt::Random& random);

  std::size_t attempts() const { return offsets_.size(); }
  std::chrono::milliseconds offset(std::size_t i) const { return offsets_[i]; }
  // Attempts whose start has come and that have not started yet, in index order; they count as started.
  std::vector<std::size_t> due(Instant now);
  // The start of the next attempt that has not started; none when every attempt has started or the run is over.
  std::optional<Instant> next_deadline() const;
  // An attempt ended with success: the run is over.
  void on_success(std::size_t attempt);
  // An attempt failed; true when that was the last attempt still open (the run is over, every attempt failed).
  bool on_failure(std::size_t attempt);
  bool finished() const { return finished_; }
  std::size_t started() const { return started_count_; }

 private:
  Instant start_;
  std::vector<std::chrono::milliseconds> offsets_;
  std::vector<bool> started_;
  std::size_t started_count_ = 0;
  std::size_t failed_ = 0;
  bool finished_ = false;
};

// Runs the attempts: `op(i)` starts attempt i's lookup and returns std::expected<T, E>.
template <class T, class E, class Op>
boost::asio::awaitable<std::expected<T, StaggeredError<E>>> run_staggered(
    Op op, std::span<const std::uint64_t> delays, quorvel::rt::Random& random = quorvel::rt::system_random()) {
  namespace rt = quorvel::rt;
  struct Tick {};
  struct Done {
    std::size_t attempt;
    std::expected<T, E> result;
  };
  using Event = std::variant<Tick, Done>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<Event>();
  rt::InboxTimer<Event> timer(ex, tx, [] { return Event{Tick{}}; });
  rt::TaskSet<void> attempts(ex);
  StaggerSchedule schedule(std::chrono::steady_clock::now(), delays, random);
  std::vector<E> errors;
  errors.reserve(schedule.attempts());

  auto start_due = [&] {
    for (std::size_t i : schedule.due(std::chrono::steady_clock::now())) {
      auto attempt = [](Op& run, std::size_t index, rt::Sender<Event> out) -> boost::asio::awaitable<void> {
        auto r = co_await run(index);
        Event done = Done{index, std::move(r)};
        co_await out.send(std::move(done));
      };
      attempts.spawn(attempt(op, i, tx));
    }
    if (auto next = schedule.next_deadline()) timer.arm(*next);
  };
  start_due();
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) break;  // cannot happen while `tx` lives
    if (std::holds_alternative<Tick>(*event)) {
      start_due();
      continue;
    }
    auto& done = std::get<Done>(*event);
    if (done.result) {
      schedule.on_success(done.attempt);
      co_return std::move(*done.result);
    }
    errors.push_back(std::move(done.result.error()));
    if (schedule.on_failure(done.attempt)) break;
  }
  co_return std::unexpected(StaggeredError<E>(std::move(errors)));
}

// Staggered A, AAAA and combined lookups through the resolver, each attempt limited to `timeout`.
boost::asio::awaitable<std::expected<Ipv4List, StaggeredError<DnsError>>> lookup_ipv4_staggered(
    std::shared_ptr<DnsResolver> resolver, std::string host, std::chrono::milliseconds timeout,
    std::span<const std::uint64_t> delays = kStaggerDelaysMs);
boost::asio::awaitable<std::expected<Ipv6List, StaggeredError<DnsError>>> lookup_ipv6_staggered(
    std::shared_ptr<DnsResolver> resolver, std::string host, std::chrono::milliseconds timeout,
    std::span<const std::uint64_t> delays = kStaggerDelaysMs);
// A and AAAA side by side: the IPv4 addresses then the IPv6 ones of the families that answered; ResolveBoth
// when neither did.
boost::asio::awaitable<DnsResult<std::vector<boost::asio::ip::address>>> lookup_ipv4_ipv6(
    std::shared_ptr<DnsResolver> resolver, std::string host, std::chrono::milliseconds timeout);
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, StaggeredError<DnsError>>>
lookup_ipv4_ipv6_staggered(std::shared_ptr<DnsResolver> resolver, std::string host, std::chrono::milliseconds timeout,
                           std::span<const std::uint64_t> delays = kStaggerDelaysMs);

// The name-resolver hook of the HTTP clients: the host's addresses with port 0, IPv4 first. An IP literal is
// returned as it is.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, StaggeredError<DnsError>>>
http_client_resolve(std::shared_ptr<DnsResolver> resolver, std::string host);

}  // namespace zevo
