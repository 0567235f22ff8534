// QUIC address discovery as the report run schedules it: one probe of one relay over one family, the kept
// connection it leaves behind, and their errors. The probe itself (relay address, QUIC connection, observed
// address, watcher) is behind `QadProber`; the phase that runs up to five of them is in qad_phase.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/task_set.hpp"
#include "rt/watchable.hpp"
#include "zevo-base/src/error_meta.hpp"
#include "zevo-base/src/relay_url.hpp"
#include "zevo-dns/src/dns/resolver.hpp"
#include "zevo-relay/src/relay_map.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo::net_report {

using Nanos = std::chrono::nanoseconds;

// The relay's QUIC port when its configured port is 0.
inline constexpr std::uint16_t DEFAULT_RELAY_QUIC_PORT = 7842;
// One probe task may take this long, counted from its creation.
inline constexpr std::chrono::seconds QAD_PROBE_TIMEOUT{3};
// Kept connections that are no longer wanted are closed with this application code and reason.
inline constexpr std::uint64_t QAD_CLOSE_CODE = 1;
inline constexpr std::string_view QAD_CLOSE_REASON = "finished";

enum class QadFamily { V4, V6 };

// One QAD measurement: the relay, the connection's round-trip time when it was made (zero without an estimate)
// and the public address the relay observed, in canonical form (::ffff:a.b.c.d becomes a.b.c.d).
struct QadProbeReport {
  RelayUrl relay;
  Nanos latency{0};
  SocketAddr addr;
  // "QadProbeReport { relay: RelayUrl(\"..\"), latency: 12ms, addr: 1.2.3.4:5 }"
  std::string debug() const;
  friend bool operator==(const QadProbeReport&, const QadProbeReport&) = default;
};

using ObservedReport = quorvel::rt::Watchable<std::optional<QadProbeReport>>;

// One live QAD connection, as the phase needs it. Any thread. Releasing the last reference closes the
// connection with application code 0 and an empty reason.
class QadConnection {
 public:
  virtual ~QadConnection() = default;
  // The close reason in its text form once the connection is closed or closing; none while it is open.
  virtual std::optional<std::string> close_reason() const = 0;
  // Path 0: the smoothed round-trip time, else its latest sample; none when neither exists.
  virtual std::optional<Nanos> rtt() const = 0;
  // Closes with an application error code and reason bytes.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

// A kept connection. Dropping it aborts its watcher task and releases its connection handle.
class QadConn {
 public:
  QadConn(RelayUrl url, std::shared_ptr<QadConnection> conn, std::shared_ptr<ObservedReport> observed,
          quorvel::rt::JoinHandle<void> watcher)
      : url_(std::move(url)), conn_(std::move(conn)), observed_(std::move(observed)), watcher_(std::move(watcher)) {}
  QadConn(QadConn&& o) noexcept
      : url_(std::move(o.url_)),
        conn_(std::move(o.conn_)),
        observed_(std::move(o.observed_)),
        watcher_(std::exchange(o.watcher_, std::nullopt)) {}
  QadConn& operator=(QadConn&& o) noexcept {
    if (this != &o) {
      abort_watcher();
      url_ = std::move(o.url_);
      conn_ = std::move(o.conn_);
      observed_ = std::move(o.observed_);
      watcher_ = std::exchange(o.watcher_, std::nullopt);
    }
    return *this;
  }
  ~QadConn() { abort_watcher(); }

  const RelayUrl& url() const { return url_; }
  QadConnection& conn() const { return *conn_; }
  // Written only by the watcher task.
  const std::shared_ptr<ObservedReport>& observed() const { return observed_; }

 private:
  void abort_watcher() {
    if (watcher_) watcher_->abort();
    watcher_.reset();
  }
  RelayUrl url_;
  std::shared_ptr<QadConnection> conn_;
  std::shared_ptr<ObservedReport> observed_;
  std::optional<quorvel::rt::JoinHandle<void>> watcher_;
};

// The relay's QUIC address for one family.
struct GetRelayAddrError {
  enum class Kind { InvalidHostname, NoAddrFound, DnsLookup, UnsupportedRelay, UnsupportedHttps, MissingPort };
  Kind kind;
  std::optional<RelayUrl> url;      // NoAddrFound
  std::string addr_type;            // NoAddrFound: "A" or "AAAA"
  std::vector<std::string> causes;  // DnsLookup: the staggered lookup's error and its causes, outermost first
  Meta meta{std::source_location::current()};

  // "No valid hostname in the relay URL", "No suitable relay address found for <url> (A)", ...
  std::string message() const;
  // The text, then each cause's text, each after ": ".
  std::string single_line() const;
  std::string debug() const;
};

struct QadClientError {
  enum class Kind { Connect, Connection, NoObservedAddr };
  Kind kind;
  std::vector<std::string> causes;  // the transport's error texts, outermost first
  Meta meta{std::source_location::current()};
  std::string message() const;  // "Error::Connect", "Error::Connection", "Error::NoObservedAddr"
  std::string single_line() const;
};

struct QadProbeError {
  enum class Kind { GetRelayAddr, MissingHost, Quic, ReceiverDropped };
  Kind kind;
  std::vector<std::string> causes;  // GetRelayAddr, Quic: the source's text and its causes, outermost first
  Meta meta{std::source_location::current()};

  static QadProbeError get_relay_addr(const GetRelayAddrError& e,
                                      std::source_location at = std::source_location::current());
  static QadProbeError quic(const QadClientError& e, std::source_location at = std::source_location::current());

  // "Failed to resolve relay address", "Missing host in relay URL", "QUIC connection failed", "Receiver dropped"
  std::string message() const;
  std::string single_line() const;
};

struct QadProbeSuccess {
  QadProbeReport report;
  QadConn conn;
};
using QadProbeResult = std::expected<QadProbeSuccess, QadProbeError>;

// Runs single probes. Implementations hold the QUIC endpoint and the client configuration (protocol identifier
// "/zevo-qad/0", TLS server name the relay URL's host). Any thread; shared by the runs of one socket.
class QadProber {
 public:
  virtual ~QadProber() = default;
  // Resolves the relay's QUIC address for `family` (get_relay_addr below), connects, waits for the first observed
  // address and returns its report (latency: rtt() at that moment, or zero) with the new kept connection, whose
  // watcher task (spawned on the runtime, outside any task set of the caller) sets `observed` on every later
  // change and stops when `watcher_token` fires or the observed-address stream ends. Honours the awaiting
  // coroutine's cancellation (the caller bounds it by QAD_PROBE_TIMEOUT).
  virtual boost::asio::awaitable<QadProbeResult> run_probe(QadFamily family,
                                                           std::shared_ptr<const relay::RelayConfig> relay,
                                                           std::shared_ptr<DnsResolver> resolver,
                                                           quorvel::rt::CancellationToken watcher_token) = 0;
};

// The relay's QUIC socket address for one family: its configured port (DEFAULT_RELAY_QUIC_PORT for 0), an IP
// literal host of that family as it is, a literal of the other family NoAddrFound, a name through the staggered
// A or AAAA lookup (each attempt limited to 3 s). IPv6 results carry flow information and scope id 0.
boost::asio::awaitable<std::expected<SocketAddr, GetRelayAddrError>> get_relay_addr(
    QadFamily family, const relay::RelayConfig& relay, std::shared_ptr<DnsResolver> resolver);

// The host of the relay URL as a TLS server name: a domain name, or the IP address in its usual form (IPv6
// without brackets); none when the URL has no host.
std::optional<std::string> relay_server_name(const RelayUrl& url);

}  // namespace zevo::net_report
