/*
 * Keeps a current picture of the machine's interfaces from Linux rtnetlink and hands it to
 * watchers. Monitor::create opens one socket for change events and one for dumps, takes a first
 * full dump and starts two tasks. read_events turns datagrams into inputs for a bounded inbox;
 * run_actor takes them out, updates its link table or replaces it by a new dump, and publishes the
 * resulting state. The tasks and the Monitor share a Core, whose mutex guards the published state.
 * Cancelling its token ends both tasks, and the actor then disconnects the watchers.
 */
#include "zevo/src/netmon/monitor.hpp"

#include "rt/cancel.hpp"
#include "rt/log.hpp"
#include "rt/task_set.hpp"
#include "zevo/src/netmon/netlink_message.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <variant>

namespace zevo::netmon {

namespace asio = boost::asio;
namespace rt = quorvel::rt;

namespace {

constexpr const char* TARGET = "zevo::netmon";

// Our choices.
constexpr int event_buffer_bytes = 1 << 20;  // room for a burst of changes before the kernel reports an overrun
// When the inbox is full, read_events waits and further events pile up in the socket's kernel
// buffer. If that overruns too, the resync path repairs the table with a new dump.
constexpr std::size_t inbox_capacity = 64;
constexpr int dump_attempts = 5;             // a dump interrupted this often in a row is given up until the next one
constexpr std::size_t receive_buffer_bytes = 64 * 1024;  // larger than any single rtnetlink datagram

using NetlinkSocket = asio::basic_raw_socket<asio::generic::raw_protocol>;

std::string os_error(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// With groups set to 0 the socket hears only replies to its own requests, which is what dumps
// need. The descriptor is closed by hand on each failure path until assign succeeds; from then on
// the returned socket owns it.
std::expected<NetlinkSocket, MonitorError> open_netlink(const asio::any_io_executor& ex, std::uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(MonitorError{os_error("netlink socket", errno)});
  if (groups != 0) {
    int size = event_buffer_bytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // a smaller buffer only means earlier overruns
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(MonitorError{os_error("netlink bind", err)});
  }
  boost::system::error_code ec;
  NetlinkSocket sock(ex);
  sock.assign(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(MonitorError{"netlink socket: " + ec.message()});
  }
  return sock;
}

struct Recheck {};
struct Resync {};  // the event socket overran: what we hold may be stale
struct Events {
  std::vector<NetlinkMessage> messages;
};
using Input = std::variant<Recheck, Resync, Events>;

// Reads one datagram without waiting: its size, 0 when none is there, or -errno.
ssize_t receive(NetlinkSocket& sock, std::vector<std::byte>& buffer) {
  for (;;) {
    // Reads the descriptor directly, so callers see the raw error number. read_events needs that
    // to tell ENOBUFS, after which it goes on, from errors that end it.
    const ssize_t n = ::recv(sock.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
}

// Waits for readiness only and takes no data. Callers go back to receive afterwards, so waking up
// with nothing to read does no harm.
asio::awaitable<void> wait_readable(NetlinkSocket& sock) {
  co_await sock.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
}

// One full dump of links, addresses and routes into a fresh table.
asio::awaitable<std::expected<LinkTable, MonitorError>> dump(NetlinkSocket& sock, std::uint32_t& seq) {
  std::vector<std::byte> buffer(receive_buffer_bytes);
  for (int attempt = 0; attempt < dump_attempts; ++attempt) {
    // A new table for each attempt, so nothing from an interrupted dump is carried into the next
    // one.
    LinkTable table;
    bool interrupted = false;
    for (auto kind : {DumpKind::Links, DumpKind::Addresses, DumpKind::Routes}) {
      // Each request gets its own number, and a Done or Error message with another number does not
      // end the wait. Starting from 0, the first attempt uses 1, 2 and 3, and a repeat uses 4, 5
      // and 6. The counter belongs to the caller, so later dumps carry on from there.
      const auto request = dump_request(kind, ++seq);
      sockaddr_nl kernel{};
      kernel.nl_family = AF_NETLINK;
      if (::sendto(sock.native_handle(), request.data(), request.size(), 0,
                   reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        co_return std::unexpected(MonitorError{os_error("netlink dump request", errno)});
      bool done = false;
      while (!done) {
        const ssize_t n = receive(sock, buffer);
        if (n < 0) co_return std::unexpected(MonitorError{os_error("netlink dump", static_cast<int>(-n))});
        if (n == 0) {
          co_await wait_readable(sock);
          continue;
        }
        auto parsed = parse_netlink(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
        // Only noted here. The replies are still read to their end, so the next attempt does not
        // find leftovers of this one in the socket.
        interrupted = interrupted || parsed.dump_interrupted;
        for (const auto& m : parsed.messages) {
          if (const auto* d = std::get_if<DoneMessage>(&m)) {
            if (d->seq == seq) done = true;
          } else if (const auto* e = std::get_if<ErrorMessage>(&m)) {
            if (e->seq == seq) co_return std::unexpected(MonitorError{os_error("netlink dump", e->error)});
          } else {
            table.apply(m);
          }
        }
      }
    }
    if (!interrupted) co_return table;
    QV_DEBUG(TARGET, "netlink dump interrupted, dumping again");
  }
  co_return std::unexpected(MonitorError{"netlink dump: interrupted too often"});
}

}  // namespace

// Held through shared_ptr by the Monitor and by both tasks, so it stays alive until the last of
// them is finished, even when the Monitor is destroyed first.
struct Monitor::Core {
  asio::any_io_executor executor;
  rt::CancellationToken token;
  rt::Sender<Input> inbox;
  mutable std::mutex mutex;  // guards watchable and last
  // Empty once the actor has ended. publish then does nothing, and watch hands out a watcher that
  // is already disconnected.
  std::optional<rt::Watchable<InterfaceState>> watchable;
  // Kept after the disconnect, so current() can still give the final state.
  InterfaceState last;

  Core(asio::any_io_executor ex, rt::Sender<Input> tx, InterfaceState initial)
      : executor(std::move(ex)), inbox(std::move(tx)), watchable(std::in_place, initial), last(std::move(initial)) {}

  void publish(InterfaceState state) {
    std::lock_guard lock(mutex);
    if (!watchable) return;
    // An event that leaves the state as it was, such as a change to a route that is not tracked,
    // stops here without a log line.
    if (watchable->set(state)) {
      QV_DEBUG(TARGET, "interface state changed", {"state", to_string(state)});
      last = std::move(state);
    }
  }

  void disconnect() {
    std::lock_guard lock(mutex);
    watchable.reset();
  }
};

namespace {

asio::awaitable<void> read_events(std::shared_ptr<Monitor::Core> core, NetlinkSocket sock, rt::Sender<Input> inbox) {
  std::vector<std::byte> buffer(receive_buffer_bytes);
  while (!core->token.is_cancelled()) {
    const ssize_t n = receive(sock, buffer);
    // The kernel has dropped events but the socket still works. The table can no longer be brought
    // up to date message by message, so the actor is asked for a full dump and reading goes on.
    if (n == -ENOBUFS) {
      QV_DEBUG(TARGET, "netlink events overran, dumping again");
      Input in = Resync{};
      auto sent = co_await rt::until_cancelled(core->token, inbox.send(std::move(in)));
      // The outer check fails when the monitor was stopped, the inner one when the actor no longer
      // receives. Either way there is nobody left to read for.
      if (!sent || !*sent) break;
      continue;
    }
    if (n < 0) {
      QV_WARN(TARGET, "netlink events stopped", {"error", os_error("recv", static_cast<int>(-n))});
      break;
    }
    if (n == 0) {
      auto woke = co_await rt::until_cancelled(core->token, wait_readable(sock));
      if (!woke) break;
      continue;
    }
    auto parsed = parse_netlink(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
    if (parsed.malformed) QV_DEBUG(TARGET, "malformed netlink message");
    Input in = Events{std::move(parsed.messages)};
    auto sent = co_await rt::until_cancelled(core->token, inbox.send(std::move(in)));
    if (!sent || !*sent) break;
  }
  boost::system::error_code ec;
  sock.close(ec);
}

// The table belongs to this task alone and needs no lock; others see only the state that is
// published from it. Since inputs are handled one at a time, events that arrive during a dump wait
// in the inbox and are applied to the new table.
asio::awaitable<void> run_actor(std::shared_ptr<Monitor::Core> core, NetlinkSocket dump_socket, LinkTable table,
                                std::uint32_t seq, rt::Receiver<Input> inbox) {
  while (!core->token.is_cancelled()) {
    auto received = co_await rt::until_cancelled(core->token, inbox.recv());
    if (!received || !*received) break;
    Input in = std::move(**received);
    if (auto* events = std::get_if<Events>(&in)) {
      for (const auto& m : events->messages) table.apply(m);
    } else {
      auto fresh = co_await rt::until_cancelled(core->token, dump(dump_socket, seq));
      if (!fresh) break;
      // A failed dump is not fatal: the old table stays in use, nothing is published and the next
      // input is awaited.
      if (!*fresh) {
        QV_WARN(TARGET, "network re-check failed", {"error", fresh->error().message});
        continue;
      }
      // Replaced and not merged, so interfaces and addresses that have gone disappear from the
      // state.
      table = std::move(**fresh);
    }
    core->publish(table.state());
  }
  // Reached on every way out of the loop, so watchers learn that no more changes will come.
  core->disconnect();
  boost::system::error_code ec;
  dump_socket.close(ec);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Monitor>, MonitorError>> Monitor::create(asio::any_io_executor executor) {
  auto events = open_netlink(executor, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                           RTMGRP_IPV6_ROUTE);
  if (!events) co_return std::unexpected(events.error());
  // A second socket without groups keeps dump replies apart from change events.
  auto dumper = open_netlink(executor, 0);
  if (!dumper) co_return std::unexpected(dumper.error());
  std::uint32_t seq = 0;
  // Subscribed before the dump, so a change during the dump is applied after it.
  auto table = co_await dump(*dumper, seq);
  if (!table) co_return std::unexpected(table.error());
  auto [tx, rx] = rt::channel<Input>(inbox_capacity);
  // The state must be read here, before the table is moved into the actor below. The log line
  // after it can read `last` without the lock because no task is running yet.
  auto core = std::make_shared<Core>(executor, tx, table->state());
  QV_DEBUG(TARGET, "monitor started", {"state", to_string(core->last)});
  rt::spawn(executor, read_events(core, std::move(*events), tx));
  rt::spawn(executor, run_actor(core, std::move(*dumper), std::move(*table), seq, std::move(rx)));
  co_return std::make_shared<Monitor>(core);
}

Monitor::Monitor(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Monitor::~Monitor() { stop(); }

// Only signals the end and does not wait for it. The tasks finish later on the executor, so
// watchers may stay connected for a short while after this returns.
void Monitor::stop() {
  if (core_->token.is_cancelled()) return;
  core_->token.cancel();
}

InterfaceState Monitor::current() const {
  std::lock_guard lock(core_->mutex);
  return core_->last;
}

rt::Watcher<InterfaceState> Monitor::watch() const {
  std::lock_guard lock(core_->mutex);
  if (core_->watchable) return core_->watchable->watch();
  rt::Watchable<InterfaceState> gone(core_->last);
  return gone.watch();  // disconnected once `gone` goes
}

// Waits for room when the inbox is full. Its completion means that the request is queued, not that
// the new dump is done.
asio::awaitable<void> Monitor::request_recheck() {
  if (core_->token.is_cancelled()) co_return;
  Input in = Recheck{};
  auto sent = co_await rt::until_cancelled(core_->token, core_->inbox.send(std::move(in)));
  (void)sent;  // a stopped monitor drops the request without a word
}

// Never waits: false means that the monitor is stopped or that the inbox did not take the request,
// for instance with 64 inputs already waiting.
bool Monitor::try_request_recheck() {
  if (core_->token.is_cancelled()) return false;
  return core_->inbox.try_send(Recheck{}).has_value();
}

}  // namespace zevo::netmon
