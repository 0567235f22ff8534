/*
 * Turns a URL into one connected TCP socket by racing the addresses of its host. dial_url_direct
 * reads port and host from the URL, then runs dial_on_strand on a strand of its own. There a loop
 * feeds addresses, connect results and expired deadlines to HappyEyeballs, which decides, and
 * carries out the actions it returns until a Finish sets the result. Connects and lookups never
 * touch the loop directly: their handlers queue events in a shared DialState and wake its timer.
 * That state is used without locks, so its handlers must run on the strand.
 */
#include "zevo-relay/src/client/tls/dial.hpp"

#include <deque>
#include <map>
#include <variant>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rt/cancel.hpp"
#include "rt/log.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"
#include "zevo-relay/src/client/tls/happy_eyeballs.hpp"

namespace zevo::relay {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view target = "zevo_relay::client::tls";

class SystemResolver final : public HostResolver {
 public:
  asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> lookup(std::string host, bool ipv6) override {
    using Answer = std::expected<std::vector<asio::ip::address>, DnsError>;
    // getaddrinfo cannot be stopped, and a resolve ignores per-operation cancellation: the answer
    // comes through a oneshot, whose wait the caller can cancel. Leaving destroys the resolver,
    // so a lookup not started yet never starts, and a late answer finds nobody waiting.
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The handler below owns tx and this coroutine owns rx, so the two can end in either order.
    auto [tx, rx] = quorvel::rt::oneshot<Answer>();
    resolver.async_resolve(ipv6 ? tcp::v6() : tcp::v4(), host, "",
                           [tx = std::move(tx)](boost::system::error_code ec, tcp::resolver::results_type results) mutable {
                             // One send on each path: an error becomes a Lookup error carrying the
                             // resolver's text, with no causes and no debug form.
                             if (ec) {
                               (void)std::move(tx).send(std::unexpected(DnsError::lookup(Cause{ec.message(), {}, {}})));
                               return;
                             }
                             std::vector<asio::ip::address> out;
                             for (const auto& entry : results) {
                               const auto address = entry.endpoint().address();
                               // Keeps the first occurrence and so the resolver's order: a, b, a
                               // becomes a, b. A repeated address would otherwise be dialled
                               // twice.
                               if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
                             }
                             (void)std::move(tx).send(std::move(out));
                           });
    // This wait is the point where a cancelled caller leaves. An empty answer, with no result
    // delivered, is reported as a failed lookup below.
    auto answer = co_await rx.recv();
    if (!answer) co_return std::unexpected(DnsError::lookup(Cause{"lookup failed", {}, {}}));
    co_return std::move(*answer);
  }
};

// A connect has completed; ec is clear on success. The id may belong to an attempt that was
// dropped meanwhile, which the loop checks.
struct AttemptDone {
  HappyEyeballs::AttemptId id;
  boost::system::error_code ec;
};
// One of the two lookups has ended. The family travels with the result because A and AAAA may
// finish in either order.
struct LookupDone {
  bool ipv6;
  std::expected<std::vector<asio::ip::address>, DnsError> result;
};
using Event = std::variant<AttemptDone, LookupDone>;

// Lives as long as any handler of the dial; touched only on the dial's strand (the token is
// thread-safe).
struct DialState {
  explicit DialState(asio::any_io_executor s) : strand(s), wake(s) {}
  ~DialState() { close_all(); }

  // Queues first, then wakes the loop. If the loop is not waiting, the cancel does nothing, and
  // the event is still found because the loop looks at the queue before it waits.
  void push(Event event) {
    events.push_back(std::move(event));
    wake.cancel();
  }
  // Closing makes pending connects complete with an error, which releases the references their
  // handlers hold to this state. A second call finds the map empty and does nothing.
  void close_all() {
    for (auto& [id, socket] : sockets) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
    sockets.clear();
  }

  asio::any_io_executor strand;  // the dial's strand
  asio::steady_timer wake;
  std::deque<Event> events;
  // Attempts still in play. An id missing here has failed, been abandoned or handed its socket
  // over as the winner.
  std::map<HappyEyeballs::AttemptId, std::shared_ptr<tcp::socket>> sockets;
  quorvel::rt::CancellationToken lookups;  // cancelled when the dial ends: no lookup outlives it
  // Set once the loop is gone, so that late handlers drop their events instead of queueing them
  // for nobody.
  bool ended = false;
};

// The debug form looks like: Os { code: 111, message: "Connection refused" }.
Cause io_cause(const boost::system::error_code& ec) { return Cause{ec.message(), {}, fmt::format("Os {{ code: {}, message: {:?} }}", ec.value(), ec.message())}; }

// The socket is built on the strand, so its handler runs there. The handler keeps the state alive
// but holds just the id: the map owns the socket, and erasing it from the map aborts the connect.
void start_attempt(const std::shared_ptr<DialState>& state, HappyEyeballs::AttemptId id, const tcp::endpoint& endpoint) {
  QV_TRACE(target, "connecting TCP stream", {"addr", fmt::format("{}", endpoint.address().to_string() + ":" + std::to_string(endpoint.port()))});
  auto socket = std::make_shared<tcp::socket>(state->strand);
  state->sockets.emplace(id, socket);
  socket->async_connect(endpoint, [state, id](boost::system::error_code ec) {
    if (!state->ended) state->push(AttemptDone{id, ec});
  });
}

void start_lookup(const std::shared_ptr<DialState>& state, std::shared_ptr<HostResolver> resolver, std::string host,
                  bool ipv6) {
  // The lambda captures nothing and takes its arguments by value. They live in the coroutine's
  // frame, whereas captures would die with this local lambda when start_lookup returns.
  auto task = [](std::shared_ptr<HostResolver> resolver, std::string host, bool ipv6,
                 quorvel::rt::CancellationToken stop) -> asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> {
    // Two layers of optional: the outer is empty when the dial's token stopped the lookup, the
    // inner when DNS_LOOKUP_TIMEOUT ran out first.
    auto limited = co_await quorvel::rt::until_cancelled(
        std::move(stop), quorvel::rt::with_timeout(DNS_LOOKUP_TIMEOUT, resolver->lookup(host, ipv6)));
    if (!limited) co_return std::unexpected(DnsError::timeout());  // the dial is over and reads no answer
    if (!*limited) co_return std::unexpected(DnsError::timeout());
    co_return std::move(**limited);
  };
  // No cancellation slot on the spawn: the lookup is stopped through the dial's token only.
  asio::co_spawn(state->strand, task(std::move(resolver), std::move(host), ipv6, state->lookups),
                 asio::bind_executor(state->strand, [state, ipv6](std::exception_ptr error, auto result) {
                   if (state->ended) return;
                   // An exception from the resolver is turned into an ordinary failure. The event
                   // must still be sent, or the count of pending lookups would never reach zero
                   // and the loop could wait forever.
                   if (error) result = std::unexpected(DnsError::lookup(Cause{"lookup failed", {}, {}}));
                   state->push(LookupDone{ipv6, std::move(result)});
                 }));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<std::expected<tcp::socket, DialError>> dial_on_strand(std::string host, bool host_is_name,
                                                                       std::optional<asio::ip::address> literal,
                                                                       std::uint16_t port,
                                                                       std::shared_ptr<HostResolver> resolver,
                                                                       bool prefer_ipv6) {
  // Runs on a strand of its own (see dial_url_direct); every handler below runs on it too.
  auto state = std::make_shared<DialState>(co_await asio::this_coro::executor);
  // Runs on every way out, whether by result, exception or destruction of the coroutine. The flag
  // is set first, so completions caused by the closes and cancels after it are ignored. A winning
  // socket has already left the map and stays open.
  struct EndGuard {
    std::shared_ptr<DialState> state;
    ~EndGuard() {
      state->ended = true;
      state->close_all();
      state->wake.cancel();
      state->lookups.cancel();
    }
  } guard{state};

  HappyEyeballs eyeballs(prefer_ipv6, port);
  std::optional<std::expected<tcp::socket, DialError>> result;
  // Entries are kept after an attempt ends, so the log can still name the address of an abandoned
  // one.
  std::map<HappyEyeballs::AttemptId, tcp::endpoint> endpoints;

  // The address stream's own rules: a failure of one lookup alone gives no item.
  int lookups_pending = 0;
  // Together with addresses_found this separates three outcomes once both lookups are in: both
  // failed, nothing found, or at least one address.
  int lookups_failed = 0;
  std::size_t addresses_found = 0;
  std::optional<DnsError> first_failure;

  // Performs what HappyEyeballs decided, in the order given. Every call to one of its on_ methods
  // must go through here, or the decision is lost.
  auto carry_out = [&](std::vector<HappyEyeballs::Action> actions) {
    for (auto& action : actions) {
      if (auto* start = std::get_if<HappyEyeballs::StartAttempt>(&action)) {
        endpoints.emplace(start->id, start->endpoint);
        start_attempt(state, start->id, start->endpoint);
      } else if (auto* abandon = std::get_if<HappyEyeballs::AbandonAttempt>(&action)) {
        QV_DEBUG(target, "failed to connect: " + DialError::timeout().to_string(),
                 {"addr", endpoint_text(endpoints.at(abandon->id))});
        // Erasing the entry is what marks the attempt as abandoned: its connect still completes,
        // with an abort or even a success, and the loop then skips that event.
        if (auto it = state->sockets.find(abandon->id); it != state->sockets.end()) {
          boost::system::error_code ignored;
          it->second->close(ignored);
          state->sockets.erase(it);
        }
      } else if (auto* finish = std::get_if<HappyEyeballs::Finish>(&action)) {
        if (finish->winner) {
          // Moves the socket out before the entry goes. The winner must therefore still be in the
          // map when its connect is reported.
          auto socket = std::move(*state->sockets.at(*finish->winner));
          state->sockets.erase(*finish->winner);
          result = std::move(socket);
        } else {
          result = std::unexpected(std::move(*finish->error));
        }
      }
    }
  };
  auto now = [] { return std::chrono::steady_clock::now(); };

  // A literal address needs no lookup: it is the single address, and on_dns_done says that no more
  // will follow.
  if (literal) {
    carry_out(eyeballs.on_address(now(), *literal));
    carry_out(eyeballs.on_dns_done(now()));
  } else if (!host_is_name) {
    carry_out(eyeballs.on_dns_error(now(), DialError::dns(DnsError::missing_host())));
    carry_out(eyeballs.on_dns_done(now()));
  } else {
    // Each lookup delivers exactly one LookupDone while the dial runs, so this count reaches zero
    // when both have answered.
    lookups_pending = 2;
    start_lookup(state, resolver, host, false);
    start_lookup(state, resolver, host, true);
  }

  while (!result) {
    if (state->events.empty()) {
      const auto deadline = eyeballs.next_deadline();
      // With no deadline the timer is set to the far future, and just a push or a cancellation
      // ends the wait.
      state->wake.expires_at(deadline ? *deadline : quorvel::rt::Instant::max());
      boost::system::error_code ec;
      co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A push and a cancellation by the caller both end the wait with the same error code, so the
      // coroutine's cancellation state has to tell them apart.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (state->events.empty()) {
        // No error means the deadline really passed. An aborted wait with an empty queue goes
        // round again and asks for the deadline anew.
        if (!ec) carry_out(eyeballs.on_timeout(now()));
        continue;
      }
    }
    auto event = std::move(state->events.front());
    state->events.pop_front();
    if (auto* done = std::get_if<AttemptDone>(&event)) {
      auto it = state->sockets.find(done->id);
      if (it == state->sockets.end()) continue;  // abandoned already
      const auto& endpoint = endpoints.at(done->id);
      if (done->ec) {
        auto error = DialError::io(io_cause(done->ec));
        QV_DEBUG(target, "failed to connect: " + error.to_string(), {"addr", endpoint_text(endpoint)});
        state->sockets.erase(it);
        // The entry is erased before the failure is reported, since the answer may start the next
        // attempt or finish the dial.
        carry_out(eyeballs.on_attempt_failed(now(), done->id, std::move(error)));
        continue;
      }
      QV_TRACE(target, "TCP stream connected", {"addr", endpoint_text(endpoint)});
      boost::system::error_code ec;
      it->second->set_option(tcp::no_delay(true), ec);
      if (ec) {
        it->second->close(ec);
        state->sockets.erase(it);
        carry_out(eyeballs.on_attempt_failed(now(), done->id, DialError::io(io_cause(ec))));
        continue;
      }
      carry_out(eyeballs.on_attempt_connected(now(), done->id));
    } else {
      auto& lookup = std::get<LookupDone>(event);
      --lookups_pending;
      if (lookup.result) {
        for (const auto& address : *lookup.result) {
          ++addresses_found;
          carry_out(eyeballs.on_address(now(), address));
        }
      } else {
        ++lookups_failed;
        if (!first_failure) {
          first_failure = lookup.result.error();
        } else {
          // Sorts the two failures by family, not by arrival. If AAAA fails first and A second,
          // lookup.ipv6 is false, so the current error is the IPv4 one and first_failure the IPv6
          // one.
          const bool v6_second = lookup.ipv6;
          const auto& v4 = v6_second ? *first_failure : lookup.result.error();
          const auto& v6 = v6_second ? lookup.result.error() : *first_failure;
          if (lookups_failed == 2) carry_out(eyeballs.on_dns_error(now(), DialError::dns(DnsError::resolve_both(v4, v6))));
        }
      }
      if (lookups_pending == 0 && !result) {
        // Covers an empty answer from one or both lookups. If A fails and AAAA returns an empty
        // list, the counts are 1 and 0 and the error is NoResponse. Two failures were already
        // reported as ResolveBoth.
        if (lookups_failed < 2 && addresses_found == 0) {
          carry_out(eyeballs.on_dns_error(now(), DialError::dns(DnsError::no_response())));
        }
        // Comes after any DNS error, so HappyEyeballs knows the reason before it hears that no
        // more addresses will come.
        if (!result) carry_out(eyeballs.on_dns_done(now()));
      }
    }
  }
  co_return std::move(*result);
}

}  // namespace

std::shared_ptr<HostResolver> system_host_resolver() { return std::make_shared<SystemResolver>(); }

std::optional<std::uint16_t> url_port(const boost::urls::url_view& url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  const auto scheme = url.scheme();
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  return std::nullopt;
}

std::string url_host_text(const boost::urls::url_view& url) { return std::string(url.encoded_host()); }

// The URL is a view, so its text must still exist when the awaited call starts. Port, address and
// host name are copied out before the first suspension, and the text is not read after that.
asio::awaitable<std::expected<tcp::socket, DialError>> dial_url_direct(boost::urls::url_view url,
                                                                         std::shared_ptr<HostResolver> resolver,
                                                                         bool prefer_ipv6) {
  const auto port = url_port(url);
  if (!port) co_return std::unexpected(DialError::invalid_target_port());
  std::optional<asio::ip::address> literal;
  bool is_name = false;
  std::string host;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: literal = asio::ip::address_v4(url.host_ipv4_address().to_bytes()); break;
    case boost::urls::host_type::ipv6: literal = asio::ip::address_v6(url.host_ipv6_address().to_bytes()); break;
    case boost::urls::host_type::name:
      host = url.host();
      is_name = !host.empty();
      break;
    // Other kinds of host leave both the literal and the name unset, which dial_on_strand reports
    // as MissingHost, as it does an empty name.
    default: break;
  }
  if (!resolver) resolver = system_host_resolver();
  // The body runs on a strand of its own. The hop must not be a co_spawn awaited with the
  // caller's slot: Asio forwards a cancellation across it by posting a bare pointer into a
  // handler that the caller frees as soon as it resumes, so a cancellation arriving while the
  // dial hands back its result touched freed memory. until_cancelled carries it on state both
  // sides own and emits it only while the body runs.
  auto body = dial_on_strand(std::move(host), is_name, literal, *port, std::move(resolver), prefer_ipv6);
  const quorvel::rt::CancellationToken caller_only;  // only the caller's cancellation stops the body
  auto result = co_await quorvel::rt::until_cancelled(caller_only, std::move(body));
  // The token above is never cancelled, so a normal return always holds a result. A cancellation
  // by the caller comes out as an operation_aborted exception instead.
  co_return std::move(*result);
}

}  // namespace zevo::relay
