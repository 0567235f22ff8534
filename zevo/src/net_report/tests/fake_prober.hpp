// A scripted QadProber: per family and relay a result, an error or no answer; records calls and closes.
#pragma once

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "rt/task_set.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/net_report/qad.hpp"

namespace zevo::net_report::testing {

// A connection without a network: its round-trip time and close reason are whatever the test or
// close() last set. Each method locks, so a test may change them while other code reads.
class FakeConnection final : public QadConnection {
 public:
  explicit FakeConnection(std::optional<Nanos> rtt) : rtt_(rtt) {}
  std::optional<std::string> close_reason() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::optional<Nanos> rtt() const override {
    std::lock_guard lock(mutex_);
    return rtt_;
  }
  // Each call adds an entry, so a double close shows up as two. The reason text is kept only in
  // closes_; after code 1, close_reason() gives "closed by us: 1".
  void close(std::uint64_t code, std::string_view reason) override {
    std::lock_guard lock(mutex_);
    closes_.emplace_back(code, std::string(reason));
    closed_ = "closed by us: " + std::to_string(code);
  }
  void set_rtt(std::optional<Nanos> r) {
    std::lock_guard lock(mutex_);
    rtt_ = r;
  }
  // Adds nothing to closes_, so a test can tell a connection that ended by itself from one closed
  // through close().
  void set_closed(std::string reason) {
    std::lock_guard lock(mutex_);
    closed_ = std::move(reason);
  }
  std::vector<std::pair<std::uint64_t, std::string>> closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  mutable std::mutex mutex_;  // guards every field
  std::optional<Nanos> rtt_;
  std::optional<std::string> closed_;
  std::vector<std::pair<std::uint64_t, std::string>> closes_;
};

// Answers come from a table keyed by family and relay URL, filled by script() before the probe
// runs. run_probe notes each call, then reports, fails or hangs as scripted.
class FakeProber final : public QadProber {
 public:
  // `addr` and `rtt` matter only for Report.
  struct Answer {
    enum class Kind { Report, Error, Hang } kind = Kind::Report;
    SocketAddr addr;
    std::optional<Nanos> rtt;
  };
  // `conn` and `observed` are shared with the QadConn handed out, so a test can still alter a
  // connection the code under test holds.
  struct Made {
    QadFamily family;
    std::string relay;
    std::shared_ptr<FakeConnection> conn;
    std::shared_ptr<ObservedReport> observed;
    quorvel::rt::CancellationToken watcher_token;
  };

  void script(QadFamily f, const std::string& relay, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[{f, relay}] = a;
  }
  std::vector<std::pair<QadFamily, std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Made> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

  boost::asio::awaitable<QadProbeResult> run_probe(QadFamily family, std::shared_ptr<const relay::RelayConfig> relay,
                                                   std::shared_ptr<DnsResolver>,
                                                   quorvel::rt::CancellationToken watcher_token) override {
    // Copied out under the lock, which is released before any co_await: a std::mutex held across a
    // suspension could block other users or be unlocked on a different thread.
    Answer a;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(family, relay->url.to_string());
      auto it = answers_.find({family, relay->url.to_string()});
      // A relay without a script fails just like a scripted Error.
      if (it == answers_.end()) {
        a.kind = Answer::Kind::Error;
      } else {
        a = it->second;
      }
    }
    // An hour outlasts the default limits in Timings, so the caller's timeout or cancellation is
    // what normally ends this.
    if (a.kind == Answer::Kind::Hang) {
      co_await quorvel::rt::sleep_for(std::chrono::hours(1));
    }
    if (a.kind != Answer::Kind::Report) co_return std::unexpected(QadProbeError{QadProbeError::Kind::ReceiverDropped, {}});
    auto conn = std::make_shared<FakeConnection>(a.rtt);
    auto observed = std::make_shared<ObservedReport>();
    auto ex = co_await boost::asio::this_coro::executor;
    // The watcher task does nothing but wait until its token is cancelled. The token is a
    // parameter, so it lives in the coroutine frame after this lambda is gone.
    auto watch = [](quorvel::rt::CancellationToken t) -> boost::asio::awaitable<void> { co_await t.cancelled(); };
    auto watcher = quorvel::rt::spawn(ex, watch(watcher_token));
    {
      std::lock_guard lock(mutex_);
      made_.push_back(Made{family, relay->url.to_string(), conn, observed, watcher_token});
    }
    // A missing round-trip time becomes zero in the report, while the connection keeps it as
    // missing.
    QadProbeReport report{relay->url, a.rtt.value_or(Nanos::zero()), to_canonical(a.addr)};
    co_return QadProbeSuccess{report, QadConn(relay->url, conn, observed, std::move(watcher))};
  }

 private:
  mutable std::mutex mutex_;  // guards every field
  std::map<std::pair<QadFamily, std::string>, Answer> answers_;
  std::vector<std::pair<QadFamily, std::string>> calls_;
  std::vector<Made> made_;
};

}  // namespace zevo::net_report::testing
