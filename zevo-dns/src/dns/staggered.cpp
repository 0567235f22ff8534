/*
 * Computes jittered start times for repeated DNS lookups, tracks which attempts have started or
 * failed, and runs the lookups on that schedule. The random offsets are drawn once, in the
 * constructor; run_staggered then alternates between due and next_deadline and reports results
 * through on_success and on_failure. The schedule takes no lock, so calls on one object must not
 * overlap. Each staggered lookup wraps a resolver call in a lambda for run_staggered, and
 * http_client_resolve builds on the combined IPv4 and IPv6 form.
 */
#include "zevo-dns/src/dns/staggered.hpp"

#include <limits>

namespace zevo {

namespace asio = boost::asio;

std::chrono::milliseconds add_jitter(std::uint64_t d, quorvel::rt::Random& random) {
  if (d == 0) return std::chrono::milliseconds(0);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // For d = 200, c is 8000, span 80 and cut 40, so the result lies between 160 and 239 ms. The
  // product saturates because a wrapped one would give an unrelated jitter.
  const std::uint64_t c = d > max / 40 ? max : d * 40;
  const std::uint64_t span = c / 100;
  const std::uint64_t cut = c / 200;
  const std::uint64_t base = d > cut ? d - cut : 0;
  // A zero span must skip the modulo, which would divide by zero.
  const std::uint64_t r = span == 0 ? 0 : random.next_u64() % span;
  const std::uint64_t total = base > max - r ? max : base + r;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::min<std::uint64_t>(total, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
}

StaggerSchedule::StaggerSchedule(Instant start, std::span<const std::uint64_t> delays, quorvel::rt::Random& random)
    : start_(start) {
  offsets_.reserve(delays.size() + 1);
  // Gives offset 0 without a random draw, so an empty table still yields one attempt.
  offsets_.push_back(add_jitter(0, random));
  for (auto d : delays) offsets_.push_back(add_jitter(d, random));
  started_.assign(offsets_.size(), false);
}

std::vector<std::size_t> StaggerSchedule::due(Instant now) {
  std::vector<std::size_t> out;
  if (finished_) return out;
  for (std::size_t i = 0; i < offsets_.size(); ++i)
    if (!started_[i] && start_ + offsets_[i] <= now) {
      // Marked before it is handed out, so a later tick cannot start the same attempt again.
      started_[i] = true;
      ++started_count_;
      out.push_back(i);
    }
  return out;
}

std::optional<StaggerSchedule::Instant> StaggerSchedule::next_deadline() const {
  if (finished_) return std::nullopt;
  std::optional<Instant> next;
  // Scans every offset because a caller's table need not be ascending.
  for (std::size_t i = 0; i < offsets_.size(); ++i)
    if (!started_[i] && (!next || start_ + offsets_[i] < *next)) next = start_ + offsets_[i];
  return next;
}

void StaggerSchedule::on_success(std::size_t) { finished_ = true; }

bool StaggerSchedule::on_failure(std::size_t) {
  if (finished_) return false;
  // Counts against all planned attempts, started or not: with seven, an early first failure leaves
  // the run open for the other six. The index is ignored, so each attempt must report only once.
  if (++failed_ == offsets_.size()) finished_ = true;
  return finished_;
}

asio::awaitable<std::expected<Ipv4List, StaggeredError<DnsError>>> lookup_ipv4_staggered(
    std::shared_ptr<DnsResolver> resolver, std::string host, std::chrono::milliseconds timeout,
    std::span<const std::uint64_t> delays) {
  // The lambda owns its copy of host because lookup_ipv4 takes a string_view, which must stay
  // valid while the attempt runs.
  auto op = [resolver, host, timeout](std::size_t) { return resolver->lookup_ipv4(host, timeout); };
  co_return co_await run_staggered<Ipv4List, DnsError>(op, delays);
}

asio::awaitable<std::expected<Ipv6List, StaggeredError<DnsError>>> lookup_ipv6_staggered(
    std::shared_ptr<DnsResolver> resolver, std::string host, std::chrono::milliseconds timeout,
    std::span<const std::uint64_t> delays) {
  auto op = [resolver, host, timeout](std::size_t) { return resolver->lookup_ipv6(host, timeout); };
  co_return co_await run_staggered<Ipv6List, DnsError>(op, delays);
}

asio::awaitable<DnsResult<std::vector<asio::ip::address>>> lookup_ipv4_ipv6(std::shared_ptr<DnsResolver> resolver,
                                                                            std::string host,
                                                                            std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both families; a DnsError is a returned value, not an exception, so one failing does
  // not cancel the other.
  auto [v4, v6] = co_await (resolver->lookup_ipv4(host, timeout) && resolver->lookup_ipv6(host, timeout));
  if (!v4 && !v6) co_return std::unexpected(DnsError::resolve_both(std::move(v4.error()), std::move(v6.error())));
  std::vector<asio::ip::address> out;
  if (v4)
    for (const auto& a : *v4) out.emplace_back(a);
  if (v6)
    for (const auto& a : *v6) out.emplace_back(a);
  co_return out;
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, StaggeredError<DnsError>>> lookup_ipv4_ipv6_staggered(
    std::shared_ptr<DnsResolver> resolver, std::string host, std::chrono::milliseconds timeout,
    std::span<const std::uint64_t> delays) {
  auto op = [resolver, host, timeout](std::size_t) { return lookup_ipv4_ipv6(resolver, host, timeout); };
  co_return co_await run_staggered<std::vector<asio::ip::address>, DnsError>(op, delays);
}

asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, StaggeredError<DnsError>>> http_client_resolve(
    std::shared_ptr<DnsResolver> resolver, std::string host) {
  std::vector<asio::ip::tcp::endpoint> out;
  std::string literal = host;
  // Turns "[::1]" into "::1" for parsing; host itself keeps its brackets.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(literal, ec);
  if (!ec) {
    out.emplace_back(ip, 0);
    co_return out;
  }
  auto r = co_await lookup_ipv4_ipv6_staggered(std::move(resolver), std::move(host), kDnsAttemptTimeout);
  if (!r) co_return std::unexpected(std::move(r.error()));
  for (const auto& a : *r) out.emplace_back(a, 0);
  co_return out;
}

}  // namespace zevo
