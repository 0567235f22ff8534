/*
 * Paces network reports and runs each one as a detached coroutine. take_tick tells when a timer
 * made by schedule_periodic_stun is due. start_net_report takes over a permit and either returns
 * early or moves it into a RunEnd that the coroutine holds. Destroying that RunEnd frees the
 * permit and signals the finish, so success, failure and exception share one exit.
 */
#include "zevo/src/socket/report_schedule.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace asio = boost::asio;
using socket_log::Level;

namespace {
constexpr const char* TARGET = "zevo::socket";

// Gives the permit back and says the run ended, however the run ends.
struct RunEnd {
  // Must be set before destruction, since the destructor dereferences it; it also keeps the socket
  // alive for the whole run.
  std::shared_ptr<Socket> sock;
  ReportPermit::Held permit;
  ~RunEnd() {
    // Released before the message is sent, so a receiver that reacts to the finish finds the
    // permit already given back.
    permit.release();
    if (sock->report_finished) {
      auto tx = *sock->report_finished;
      (void)tx.try_send(std::monostate{});
    }
  }
};

asio::awaitable<void> run_report(std::shared_ptr<Socket> sock, ReportReason reason, bool have_v4, bool have_v6,
                                 std::shared_ptr<RunEnd> end) {
  (void)end;  // held to the end of the run
  try {
    auto report = co_await sock->net_report_client->get_report(reason, have_v4, have_v6,
                                                               sock->shutdown.at_close_start.child_token());
    // An empty report, like an exception, leaves the previous value in place.
    if (report) sock->net_report.set(NetReportValue::Value{std::move(report), reason});
  } catch (const std::exception& e) {
    ZEVO_SOCKET_LOG(Level::Warn, TARGET, std::string("net_report failed: ") + e.what());
  }
}
}  // namespace

bool PeriodicTimer::take_tick(quorvel::rt::Instant now) {
  if (now < next) return false;
  next += period;
  // With next at 100 and a period of 23, a tick at 101 moves next to 123. A tick at 150 finds 123
  // already past, so next becomes 173.
  if (next <= now) next = now + period;
  return true;
}

PeriodicTimer schedule_periodic_stun(Socket& sock, bool delayed) {
  using namespace std::chrono;
  const auto low = duration_cast<nanoseconds>(PERIODIC_STUN_MIN).count();
  const auto high = duration_cast<nanoseconds>(PERIODIC_STUN_MAX).count();
  const auto period = duration_cast<quorvel::rt::Duration>(nanoseconds(sock.random->uniform_int(low, high)));
  const auto now = sock.clock->now();
  // Truncated for the log only: a period of 22.9 s shows as 22s.
  const auto whole = std::to_string(duration_cast<seconds>(period).count());
  if (delayed) {
    ZEVO_SOCKET_LOG(Level::Debug, TARGET, "scheduling periodic_stun to run in " + whole + "s");
    return PeriodicTimer{period, now + period};
  }
  ZEVO_SOCKET_LOG(Level::Debug, TARGET, "scheduling periodic_stun to run immediately and in " + whole + "s");
  return PeriodicTimer{period, now};
}

void start_net_report(Socket& sock, ReportReason reason, bool have_v4, bool have_v6, ReportPermit::Held permit) {
  ZEVO_SOCKET_LOG(Level::Debug, TARGET, std::string("starting direct addr update (") + report_reason_name(reason) + ")");
  // Neither of the two skips builds a RunEnd, so they send no finish message.
  if (sock.shutdown.at_close_start.is_cancelled()) {
    ZEVO_SOCKET_LOG(Level::Debug, TARGET, "skipping net_report, socket is shutting down");
    if (sock.port_mapper) sock.port_mapper->deactivate();
    return;  // the permit goes back as it leaves
  }
  if (sock.relay_map->empty()) {
    ZEVO_SOCKET_LOG(Level::Debug, TARGET, "skipping net_report, empty RelayMap");
    sock.net_report.set(NetReportValue::Value{std::nullopt, reason});
    return;
  }
  // Counted even when there is no port mapper.
  sock.net_report_metrics->portmap_attempts.inc();
  if (sock.port_mapper) sock.port_mapper->procure_mapping();
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "requesting net_report report");
  auto self = sock.shared_from_this();
  auto end = std::make_shared<RunEnd>();
  end->sock = self;
  end->permit = std::move(permit);
  asio::co_spawn(sock.executor, run_report(self, reason, have_v4, have_v6, std::move(end)), asio::detached);
}

}  // namespace zevo
