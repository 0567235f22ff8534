/*
 * Receives datagrams, hands them to the connection they belong to, and answers or drops those that
 * belong to none. The receive loop classifies a datagram, looks its id up in a table, feeds the
 * connection found, and lets the touched connections write once per batch. An Initial with an
 * unknown id waits as a pending attempt until the application accepts, refuses or ignores it;
 * accepting replays its packets into a new connection and spawns that connection's driver. The
 * tables, accept queue and closing flag share one mutex that ranks after a connection's own, so
 * connections are copied out of the tables and called unlocked. The public classes at the end
 * forward to these cores.
 */
#include "quic/endpoint.hpp"

#include "quic/detail/core.hpp"
#include "rt/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace quorvel::quic {

namespace asio = boost::asio;
using detail::Clock;
using detail::ConnectionCore;
using detail::EndpointCore;
using detail::kLogTarget;

namespace {

// Fixed by RFC 9000: the smallest datagram that may carry a client's Initial (section 14.1), the QUIC
// transport error codes we send (section 20.1), and the smallest stateless reset (section 10.3).
constexpr std::size_t kMinInitialDatagram = 1200;
constexpr std::uint64_t kConnectionRefused = 0x2;
constexpr std::uint64_t kInvalidToken = 0xb;
// One header byte, the unpredictable bytes, then the token. handle_unknown_short uses it both to
// recognise a reset and to decide whether a packet is long enough to be answered with one.
constexpr std::size_t kMinStatelessReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// Our choice: a stateless reset is as short as allowed plus some padding, never longer than what provoked it.
constexpr std::size_t kStatelessResetLength = 43;
// Our choice: datagram buffers handed to the socket per receive call.
constexpr std::size_t kReceiveBuffers = 32;

}  // namespace

// ---- EndpointCore ----------------------------------------------------------------------------------------------

namespace detail {

// Without a server configuration the endpoint can still dial out, but datagrams that would open an
// incoming connection are dropped.
EndpointCore::EndpointCore(EndpointConfig c, std::optional<ServerConfig> server, std::shared_ptr<Socket> s,
                           std::shared_ptr<Runtime> rt, SocketAddr l)
    : cfg(std::move(c)), socket(std::move(s)), runtime(std::move(rt)), local(l) {
  if (server) server_ = std::make_shared<const ServerConfig>(std::move(*server));
}

// Separate from the constructor because shared_from_this() needs an owning shared_ptr, which
// exists only once make_shared has returned. The spawned task holds the core, so the core lives at
// least until the receive loop ends.
void EndpointCore::start() { runtime->spawn(receive_loop(shared_from_this())); }

// Returns a counted reference, so a caller can go on using its configuration without the lock
// while set_server_config swaps in another.
std::shared_ptr<const ServerConfig> EndpointCore::server_config() const {
  std::lock_guard lock(table_mutex_);
  return server_;
}

// The new value applies to datagrams handled after the swap, and to pending attempts accepted
// later without a configuration of their own, because accept_incoming reads server_ at that
// moment. nullopt stops new attempts from being taken in.
void EndpointCore::set_server_config(std::optional<ServerConfig> s) {
  std::lock_guard lock(table_mutex_);
  server_ = s ? std::make_shared<const ServerConfig>(std::move(*s)) : nullptr;
}

// The table holds a weak reference, so an entry alone keeps no connection alive. Registering an id
// that is already present hands it to the new connection while the previous one still lists it;
// hence the owner checks on removal.
void EndpointCore::register_cid(ConnectionCore& c, const std::string& cid) {
  std::lock_guard lock(table_mutex_);
  by_cid_[cid] = c.weak_from_this();
  c.registered_cids.push_back(cid);
}

void EndpointCore::unregister_cid(ConnectionCore& c, const std::string& cid) {
  std::lock_guard lock(table_mutex_);
  auto it = by_cid_.find(cid);
  if (it != by_cid_.end()) {
    auto owner = it->second.lock();
    // If A registers an id, B registers the same one and A then unregisters it, the entry must
    // keep leading to B. An entry whose connection is gone is erased by whoever finds it.
    if (!owner || owner.get() == &c) by_cid_.erase(it);
  }
  std::erase(c.registered_cids, cid);
}

// The key is the raw token that a peer's stateless reset ends with; handle_unknown_short looks up
// the tail of an unmatched datagram here.
void EndpointCore::register_reset_token(ConnectionCore& c, const std::string& token) {
  std::lock_guard lock(table_mutex_);
  by_reset_token_[token] = c.weak_from_this();
  c.registered_tokens.push_back(token);
}

void EndpointCore::unregister_reset_token(ConnectionCore& c, const std::string& token) {
  std::lock_guard lock(table_mutex_);
  by_reset_token_.erase(token);
  std::erase(c.registered_tokens, token);
}

// Unlike register_cid this does not overwrite: a live holder, even this same connection, makes it
// return false and leaves the table as it was. An expired entry counts as free and is replaced.
bool EndpointCore::register_key_id(ConnectionCore& c, const std::string& key_id) {
  std::lock_guard lock(table_mutex_);
  auto it = by_key_id_.find(key_id);
  if (it != by_key_id_.end() && !it->second.expired()) return false;
  by_key_id_[key_id] = c.weak_from_this();
  c.registered_key_ids.push_back(key_id);
  return true;
}

// With a path environment configured the packet leaves through it and not through the socket, so
// it passes by send() and the receiver steering done there.
void EndpointCore::send_control(const SocketAddr& to, const std::optional<IpAddr>& from,
                                std::span<const std::uint8_t> packet) {
  const auto bytes = std::as_bytes(packet);
  if (cfg.path_environment) {
    cfg.path_environment->send(OutgoingDatagram{to, bytes, from, 0, std::nullopt});
    return;
  }
  Transmit t{to, bytes, std::nullopt, from, 0};
  send(std::span(&t, 1));
}

// Without a path environment no address is a relay address.
std::optional<PeerKey> EndpointCore::relay_source(const SocketAddr& a) const {
  if (!cfg.path_environment) return std::nullopt;
  return cfg.path_environment->relay_source(a);
}

// Without a path environment both families count as sendable, and the socket decides when the
// packet is sent.
bool EndpointCore::can_send_family(bool ipv4) const {
  if (!cfg.path_environment) return true;
  return cfg.path_environment->can_send_family(ipv4 ? AddressFamily::V4 : AddressFamily::V6);
}

bool EndpointCore::limiter_try_send(Instant now, const IpAddr& dest) {
  std::lock_guard lock(limiter_mutex_);
  return limiter_.try_send(now, dest);
}

void EndpointCore::limiter_authenticated(Instant now, const IpAddr& source) {
  std::lock_guard lock(limiter_mutex_);
  limiter_.on_authenticated(now, source);
}

// Counts with relaxed atomics and no lock, so it can be called under a connection's mutex. A value
// past the array is ignored, which means a new drop reason also needs a larger control_drops and
// drop_logged_ns_.
void EndpointCore::count_drop(path::Drop d) {
  const auto i = static_cast<std::size_t>(d);
  if (i >= control_drops.size()) return;
  control_drops[i].fetch_add(1, std::memory_order_relaxed);
  // One line per reason and second at most: a flood of bad packets must not become a flood of lines.
  const auto now = static_cast<std::int64_t>(detail::to_ts(Clock::now()));
  auto last = drop_logged_ns_[i].load(std::memory_order_relaxed);
  // A drop logged at 10.0 s silences the same reason until 11.0 s; one at 10.4 s is counted and
  // shows up in the total of the next line.
  if (now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
  // Of several threads that saw the same old stamp, one wins the exchange and logs; the others
  // leave.
  if (!drop_logged_ns_[i].compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  QV_DEBUG(kLogTarget, "control packet dropped", {"reason", std::string(path::drop_name(d))},
           {"count", control_drops[i].load(std::memory_order_relaxed)});
}

// connections_ holds the strong reference that keeps a connection alive independently of the
// application's handles. The id tables are filled separately by the register functions, so a
// connection may already be reachable by id before it is added here.
void EndpointCore::add_connection(const std::shared_ptr<ConnectionCore>& c) {
  {
    std::lock_guard lock(table_mutex_);
    connections_.emplace(c->id(), c);
  }
  opened.fetch_add(1, std::memory_order_relaxed);
  idle_event_.notify_all();
}

// Uses the lists kept on the connection to find its table entries, which avoids scanning whole
// tables. A second call finds the lists empty and no entry in connections_, so closed_count rises
// once per connection.
void EndpointCore::remove_connection(ConnectionCore& c) {
  std::shared_ptr<ConnectionCore> keep;  // released after the lock, never inside it
  {
    std::lock_guard lock(table_mutex_);
    for (const auto& cid : c.registered_cids) {
      auto it = by_cid_.find(cid);
      if (it == by_cid_.end()) continue;
      auto owner = it->second.lock();
      // The id may have been registered by another connection since; that newer entry has to
      // survive.
      if (!owner || owner.get() == &c) by_cid_.erase(it);
    }
    c.registered_cids.clear();
    for (const auto& t : c.registered_tokens) by_reset_token_.erase(t);
    c.registered_tokens.clear();
    for (const auto& k : c.registered_key_ids) {
      auto it = by_key_id_.find(k);
      if (it == by_key_id_.end()) continue;
      auto owner = it->second.lock();
      if (!owner || owner.get() == &c) by_key_id_.erase(it);
    }
    c.registered_key_ids.clear();
    auto it = connections_.find(c.id());
    if (it != connections_.end()) {
      keep = std::move(it->second);
      connections_.erase(it);
      closed_count.fetch_add(1, std::memory_order_relaxed);
    }
  }
  idle_event_.notify_all();
  if (keep) {
    // The last strong reference may be ours, and the caller holds the connection's mutex: release it later.
    asio::post(runtime->executor(), [keep = std::move(keep)] {});
  }
}

// The token is the first 16 bytes of the reset key's signature over the connection id. It can
// therefore be computed again from a packet's id alone, after the connection's state is gone.
// Endpoint::create has checked that the signature is long enough for the copy.
void EndpointCore::reset_token_for(std::span<const std::uint8_t> cid, std::uint8_t* out16) const {
  std::vector<std::uint8_t> sig(cfg.reset_key->signature_len());
  cfg.reset_key->sign(cid, sig);
  std::memcpy(out16, sig.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
}

void EndpointCore::send(std::span<const Transmit> transmits) {
  auto r = socket->send(transmits);
  // A failed send is traced and not reported to the caller. For QUIC packets that amounts to a
  // lost datagram, which loss recovery deals with.
  if (!r) QV_TRACE(kLogTarget, "send failed", {"error", r.error().message});
  receiver_steering_.steer_here();
}

// The buffers of one receive loop and the connections its datagrams touched since the last flush.
class EndpointCore::ReceiveBatch {
 public:
  explicit ReceiveBatch(EndpointCore& core) : core_(core) {
    const std::size_t segments = std::max<std::size_t>(1, core.socket->max_receive_segments());
    // A socket that can merge several datagrams into one buffer needs room for the largest UDP
    // length; otherwise 2048 bytes hold one datagram. With 32 buffers that is about 2 MiB against
    // 64 KiB per loop.
    const std::size_t buffer_size = segments > 1 ? 65535 : 2048;
    storage_.assign(kReceiveBuffers, std::vector<std::byte>(buffer_size));
    for (auto& s : storage_) bufs_.push_back(RecvBuffer{s, {}});
  }

  std::span<RecvBuffer> buffers() { return bufs_; }

  // Hands `n` filled buffers to their connections. True when the connections should answer now: a socket may hand
  // over one buffer per call, so up to a buffer set's worth is gathered first (one ACK and one write per batch, not
  // per datagram); a socket that batches by itself has done the gathering.
  bool take(std::size_t n) {
    // One time stamp serves the whole set, so datagrams taken together count as received at the
    // same moment.
    auto now = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      const RecvMeta& m = bufs_[i].meta;
      // A stride of 0 means the buffer holds a single datagram. With len 3000 and stride 1200 the
      // loop yields pieces of 1200, 1200 and 600 bytes; with len 0 it does not run, so a zero step
      // cannot loop forever.
      std::size_t stride = m.stride == 0 ? m.len : m.stride;
      for (std::size_t off = 0; off < m.len; off += stride) {
        auto len = std::min(stride, m.len - off);
        core_.handle_datagram(std::span<const std::byte>(bufs_[i].data.data() + off, len), m, now, touched_);
      }
    }
    gathered_ += n;
    // A socket that returns one buffer per call gets false for the first 31 and true at the 32nd.
    // A call that returns two or more is answered at once.
    return !(n == 1 && gathered_ < kReceiveBuffers);
  }

  void flush() {
    if (gathered_ == 0 && touched_.empty()) return;
    auto now = Clock::now();
    for (auto& c : touched_) {
      // Cleared before after_input so that the next datagram for this connection queues it again;
      // a flag left set would keep it out of later batches.
      c->touched = false;
      c->after_input(now);
    }
    touched_.clear();
    gathered_ = 0;
  }

 private:
  EndpointCore& core_;
  std::vector<std::vector<std::byte>> storage_;
  std::vector<RecvBuffer> bufs_;
  std::vector<std::shared_ptr<ConnectionCore>> touched_;
  std::size_t gathered_ = 0;
};

// The loop reads until the socket is empty, flushes, then sleeps in poll. It ends on cancellation,
// a receive error, a poll failure or the stop descriptor. The caller's task does the teardown once
// this thread is over.
void EndpointCore::receive_blocking(int wait_fd, int stop_fd) {
  ReceiveBatch batch(*this);
  receiver_steering_.attach();
  for (;;) {
    // Checked on each round, so a socket that stays busy, and therefore never reaches poll, still
    // stops on cancellation.
    if (runtime->cancelled()) break;
    // An empty waker is enough here because poll on the descriptor does the waking.
    auto n = socket->try_recv(batch.buffers(), Waker{});
    if (!n) {
      QV_DEBUG(kLogTarget, "receive failed, endpoint stops receiving", {"error", n.error().message});
      break;
    }
    if (*n == 0) {
      // Must come before the sleep: single datagrams gathered so far have not been answered, and
      // without this their connections would wait for the next arrival.
      batch.flush();
      pollfd fds[2] = {{wait_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int r;
      receiver_steering_.before_sleep();
      do {
        // There is no timeout, so shutdown depends on stop_fd becoming readable. An interrupted
        // call is simply repeated.
        r = ::poll(fds, 2, -1);
      } while (r < 0 && errno == EINTR);
      receiver_steering_.woke();
      if (r < 0 || fds[1].revents != 0) break;
      continue;
    }
    if (batch.take(*n)) batch.flush();
  }
  batch.flush();
  receiver_steering_.detach();
}

// Chooses between a dedicated thread and a loop on the executor, depending on whether the socket
// offers a wait descriptor. Both ways end in teardown(), so connections do not outlive the loop
// that feeds them.
asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
  // A socket with a descriptor is read on a thread of its own that sleeps in poll(2): a datagram then wakes one
  // thread, which decrypts it and hands it on, instead of a reactor thread that resumes this task on another.
  if (const int wait_fd = self->socket->wait_descriptor(); wait_fd >= 0) {
    // Set when the runtime is cancelled; shared with the cancel callback, which may still run as the thread ends.
    auto stop = std::make_shared<const rt::EventFd>();
    // If the stop event could not be created the thread would have no way to be woken for
    // shutdown, so the executor loop below takes over even though the socket has a descriptor.
    if (stop->fd() >= 0) {
      co_await receive_on_thread(self, wait_fd, stop);
      co_return;
    }
  }
  ReceiveBatch batch(*self);
  std::weak_ptr<EndpointCore> weak = self;
  // Captures a weak reference because the waker goes to the socket, which the core owns; a strong
  // one could form a cycle that keeps both alive.
  Waker waker = [weak] {
    if (auto s = weak.lock()) s->recv_event_.notify_all();
  };
  // The same waker serves cancellation: it ends the wait below, and the check at the top of the
  // loop then leaves.
  auto cancel_key = self->runtime->on_cancel(waker);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (self->runtime->cancelled()) break;
    // Read before the socket is tried. A wake-up that lands between the empty read and the wait
    // then belongs to a later generation than the one waited on, so it is not lost.
    auto gen = self->recv_event_.generation();
    auto n = self->socket->try_recv(batch.buffers(), waker);
    if (!n) {
      QV_DEBUG(kLogTarget, "receive failed, endpoint stops receiving", {"error", n.error().message});
      break;
    }
    if (*n == 0) {
      batch.flush();
      boost::system::error_code ec;
      co_await self->recv_event_.async_wait(gen, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (!batch.take(*n)) continue;
    batch.flush();
    // Let the connection drivers and other tasks of this executor run between batches.
    co_await asio::post(executor, asio::use_awaitable);
  }
  // Connections touched by the last datagrams get their after_input before teardown ends them.
  batch.flush();
  self->runtime->remove_on_cancel(cancel_key);
  self->teardown();
}

// Owns the receive thread for this task: starts it, waits for its end, then tears the endpoint
// down. The inner scope matters, because leaving it joins the thread before the cancel callback is
// removed and the connections are abandoned.
asio::awaitable<void> EndpointCore::receive_on_thread(std::shared_ptr<EndpointCore> self, int wait_fd,
                                                      std::shared_ptr<const rt::EventFd> stop) {
  auto cancel_key = self->runtime->on_cancel([stop] { stop->signal(); });
  {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Taken before the thread starts, so that a thread which ends immediately still moves the
    // event past this generation.
    auto gen = self->recv_event_.generation();
    // Stopped and joined however this task ends, even when its frame is only destroyed. The thread's last act,
    // waking this task, destroys the frame itself when the executor has begun to shut down (the wake-up is then
    // dropped with the task): the thread cannot wait for itself there and is let end on its own, holding the core
    // until it has.
    struct Receiver {
      std::shared_ptr<const rt::EventFd> stop;
      std::thread thread;
      ~Receiver() {
        stop->signal();
        if (thread.get_id() == std::this_thread::get_id()) {
          thread.detach();
        } else {
          thread.join();
        }
      }
    } receiver{stop, std::thread([core = self, wait_fd, stop, ended] {
                 ::pthread_setname_np(::pthread_self(), "quorvel-recv");
                 core->receive_blocking(wait_fd, stop->fd());
                 // Stored before the notification: a task woken by it must find the flag set,
                 // since no second wake-up follows from this thread.
                 ended->store(true, std::memory_order_release);
                 core->recv_event_.notify_all();
               })};
    // Until the thread has ended: a cancelled wait only means the stop event is set and the thread is on its way.
    while (!ended->load(std::memory_order_acquire)) {
      boost::system::error_code ec;
      co_await self->recv_event_.async_wait(gen, asio::redirect_error(asio::use_awaitable, ec));
      // Leaving early is fine: the destructor of receiver signals the stop event and joins.
      if (ec) break;
      gen = self->recv_event_.generation();
    }
  }
  self->runtime->remove_on_cancel(cancel_key);
  self->teardown();
}

// Tries the cheapest certain match first: control packets, then connection ids, then the answers
// for unknown ids. Runs on the receive loop; connections that got something are collected in
// touched so that they write once when the batch is flushed.
void EndpointCore::handle_datagram(std::span<const std::byte> data, const RecvMeta& meta, Instant now,
                                   std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  received_datagrams.fetch_add(1, std::memory_order_relaxed);
  if (data.empty()) {
    dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto cls = path::classify(std::span(p, data.size()));
  if (cls == path::DatagramClass::Control) {
    handle_control(data, meta, touched);
    return;
  }
  ngtcp2_version_cid vc;
  // A short header does not state the length of its connection id, so the length has to be
  // supplied. The look-up below works because it is the length this endpoint uses for its own ids.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, p, data.size(), kConnectionIdLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // The decoder reports a version it does not support. Only an endpoint that takes incoming
    // connections answers, and only a full-size datagram, so that the reply stays smaller than
    // what caused it.
    if (server_config() && cfg.send_version_negotiation && data.size() >= kMinInitialDatagram) {
      send_version_negotiation(vc, meta);
    } else {
      dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (rv != 0) {
    dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::shared_ptr<ConnectionCore> conn;
  {
    std::lock_guard lock(table_mutex_);
    auto it = by_cid_.find(cid_view(vc.dcid, vc.dcidlen));
    // The strong reference is taken under the lock and used after it: on_packet works under the
    // connection's mutex, and table_mutex_ must not be held when that one is taken.
    if (it != by_cid_.end()) conn = it->second.lock();
  }
  if (conn) {
    conn->on_packet(data, meta, now);
    // Queued at most once per batch however many packets arrive. The reference moved into touched
    // keeps the connection alive until the flush.
    if (!conn->touched) {
      conn->touched = true;
      touched.push_back(std::move(conn));
    }
    return;
  }
  if (cls == path::DatagramClass::Unrecognised) {
    // Neither ours nor a packet of a connection we know (whose greased QUIC bit ngtcp2 would take): nothing that
    // deserves an answer.
    count_drop(path::Drop::Unrecognised);
    dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The top bit of the first byte marks a long header. Those may open a connection; a short header
  // belongs to an established one, possibly one forgotten here.
  if (p[0] & 0x80) {
    handle_unknown_long(data, vc, meta, now);
  } else {
    handle_unknown_short(data, vc, meta, now);
    // A reset may have ended a connection that needs its driver to notice.
  }
}

// Control packets carry a key id in place of a connection id, so they have their own table. The
// connection itself authenticates the packet; here it is merely matched to one.
void EndpointCore::handle_control(std::span<const std::byte> data, const RecvMeta& meta,
                                  std::vector<std::shared_ptr<ConnectionCore>>& touched) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto header = path::read_header(bytes);
  if (!header) {
    count_drop(path::Drop::Unrecognised);
    return;
  }
  std::shared_ptr<ConnectionCore> conn;
  {
    std::lock_guard lock(table_mutex_);
    auto it = by_key_id_.find(cid_view(header->key_id.data(), header->key_id.size()));
    if (it != by_key_id_.end()) conn = it->second.lock();
  }
  if (!conn) {
    // Has its own counter and is not part of dropped_datagrams, as are the drops counted by
    // reason.
    control_unknown_key_id.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  conn->on_control(data, meta);
  // Replies and carrier messages it queued in ngtcp2's wake go out with the batch.
  if (!conn->touched) {
    conn->touched = true;
    touched.push_back(std::move(conn));
  }
}

// Handles a long header packet whose id matches no connection. Either it belongs to a pending
// attempt and is held for it, or it must be an acceptable Initial that passes the token check and
// the limits before it becomes an attempt of its own. No connection state is created until the
// application accepts.
void EndpointCore::handle_unknown_long(std::span<const std::byte> data, const ngtcp2_version_cid& vc,
                                       const RecvMeta& meta, Instant now) {
  auto server = server_config();
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  {
    std::lock_guard lock(table_mutex_);
    auto it = pending_incoming_.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != pending_incoming_.end()) {
      auto& in = *it->second;
      // Without a server the limit is 0 and data is not empty, so the first comparison fails
      // before the second one would read through the null pointer. Both the attempt's own limit
      // and the shared one must hold; a packet that fits exactly is kept.
      if (!in.decided && in.packet_bytes + data.size() <= (server ? server->incoming_buffer_bytes : 0) &&
          pending_incoming_bytes_ + data.size() <= server->incoming_buffer_total_bytes) {
        in.packets.emplace_back(data.begin(), data.end());
        in.packet_bytes += data.size();
        pending_incoming_bytes_ += data.size();
      } else {
        dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    // Accepted between our look-up of the connection ids and now: the connection has it, this copy can go.
    if (!server || closing_ || by_cid_.contains(cid_view(vc.dcid, vc.dcidlen))) {
      dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  ngtcp2_pkt_hd hd;
  // The size is checked before the packet is parsed. ngtcp2_accept returns 0 for a packet that can
  // start a connection and fills hd, whose token still points into the receive buffer.
  if (data.size() < kMinInitialDatagram || ngtcp2_accept(&hd, p, data.size()) != 0) {
    dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AddrStorage remote;
  remote.set(meta.source);
  auto ts = to_ts(now);
  // Set when a Retry token verifies: the id the client chose at first. The new connection needs it
  // because the client checks that the server reports it back.
  std::optional<ngtcp2_cid> odcid;
  bool validated = false;
  if (hd.token.len > 0) {
    // The first byte tells the two kinds of token apart. A token with another first byte is
    // treated as if none had been sent.
    if (hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      ngtcp2_cid o;
      if (ngtcp2_crypto_verify_retry_token(&o, hd.token.base, hd.token.len, server->token_key.data(),
                                           server->token_key.size(), hd.version,
                                           reinterpret_cast<const ngtcp2_sockaddr*>(&remote.ss), remote.len, &hd.dcid,
                                           static_cast<ngtcp2_duration>(server->retry_token_lifetime.count()),
                                           ts) != 0) {
        // A bad Retry token ends the attempt, since asking for another Retry would not help: a
        // client accepts one per attempt.
        send_close_for(hd, meta, kInvalidToken);
        return;
      }
      odcid = o;
      validated = true;
    } else if (hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
      // A regular token that is stale or was issued for another address is not an error. The
      // client just counts as not validated and may get a Retry below.
      validated = ngtcp2_crypto_verify_regular_token(hd.token.base, hd.token.len, server->token_key.data(),
                                                     server->token_key.size(),
                                                     reinterpret_cast<const ngtcp2_sockaddr*>(&remote.ss), remote.len,
                                                     static_cast<ngtcp2_duration>(server->token_lifetime.count()),
                                                     ts) == 0;
    }
  }
  // Nothing is stored for a Retry: what is needed comes back inside the token. A client returning
  // with a valid one has validated set, so it is not sent a second.
  if (!validated && server->retry) {
    send_retry(hd, meta, now, *server);
    return;
  }
  auto in = std::make_shared<IncomingState>();
  in->ep = shared_from_this();
  in->remote = meta.source;
  in->local_ip = meta.destination;
  in->hd = hd;
  // Copied because the receive buffer is reused for later datagrams while the attempt waits; the
  // pointer in hd is then moved to the copy.
  in->token.assign(hd.token.base, hd.token.base + hd.token.len);
  in->hd.token.base = in->token.data();
  in->retry_odcid = odcid;
  in->validated = validated;
  // The Initial itself is held as the first packet, because init_server takes its header alone and
  // the contents are replayed afterwards.
  in->packets.emplace_back(data.begin(), data.end());
  in->packet_bytes = data.size();
  in->dcid_key = cid_key(vc.dcid, vc.dcidlen);
  {
    std::lock_guard lock(table_mutex_);
    // pending_incoming_ also holds attempts already handed to the application but undecided, so
    // they count towards the limit. With max_incoming at 2 and two undecided attempts, a third is
    // refused.
    if (pending_incoming_.size() >= server->max_incoming ||
        pending_incoming_bytes_ + data.size() > server->incoming_buffer_total_bytes) {
      // This attempt is in no table yet; the flag just carries the verdict out of the lock so that
      // the refusal is sent without holding it.
      in->decided = true;
    } else {
      pending_incoming_bytes_ += data.size();
      pending_incoming_.emplace(in->dcid_key, in);
      accept_queue_.push_back(in);
    }
  }
  if (in->decided) {
    send_close_for(hd, meta, kConnectionRefused);
    return;
  }
  accept_event_.notify_all();
}

// Handles a short header packet of an unknown id in two ways: it may be a stateless reset for one
// of our connections, recognised by its last 16 bytes, or a packet for a connection we no longer
// have, answered with a reset of our own.
void EndpointCore::handle_unknown_short(std::span<const std::byte> data, const ngtcp2_version_cid& vc,
                                        const RecvMeta& meta, Instant now) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  // A shorter datagram cannot be a reset, and this bound also keeps the subtraction for the tail
  // within the data.
  if (data.size() >= kMinStatelessReset) {
    auto tail = cid_key(p + data.size() - NGTCP2_STATELESS_RESET_TOKENLEN, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::shared_ptr<ConnectionCore> conn;
    {
      std::lock_guard lock(table_mutex_);
      auto it = by_reset_token_.find(tail);
      if (it != by_reset_token_.end()) conn = it->second.lock();
    }
    if (conn) {
      QV_DEBUG(kLogTarget, "stateless reset received", {"conn_id", conn->id()});
      conn->on_stateless_reset(now);
      return;
    }
  }
  // Answer with a stateless reset: smaller than what provoked it (no loops between two resetting endpoints) and
  // rate-limited (we must not be an amplifier).
  if (data.size() <= kMinStatelessReset || vc.dcidlen != kConnectionIdLength) {
    dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    // One interval covers the whole endpoint, not each peer. The stamp is set before the packet is
    // built, so a write that fails uses up the turn too.
    std::lock_guard lock(table_mutex_);
    if (now - last_reset_sent_ < cfg.min_reset_interval) {
      dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    last_reset_sent_ = now;
  }
  // A 30-byte packet gives len 29 and 12 random bytes (29 - 1 - 16); a 100-byte packet is capped
  // at len 43 with 26 random bytes.
  std::size_t len = std::min(data.size() - 1, kStatelessResetLength);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  // Derived from the id in the packet, so a peer that learned this token while the connection
  // existed recognises the reset.
  reset_token_for(std::span(vc.dcid, vc.dcidlen), token.data());
  std::array<std::uint8_t, kStatelessResetLength> rand;
  std::size_t randlen = len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), randlen);
  std::array<std::uint8_t, kStatelessResetLength> out;
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), len, token.data(), rand.data(), randlen);
  if (n <= 0) return;
  Transmit t;
  t.destination = meta.source;
  t.contents = std::as_bytes(std::span(out.data(), static_cast<std::size_t>(n)));
  // Counted before it leaves: whoever sees the answer arrive must find it in the stats.
  resets_sent.fetch_add(1, std::memory_order_relaxed);
  send(std::span(&t, 1));
}

// Lists version 1 as the sole version on offer. The ids are echoed with their roles swapped, so
// that the client can match the answer to its attempt.
void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const RecvMeta& meta) {
  std::array<std::uint8_t, 256> out;
  std::array<std::uint32_t, 1> versions = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  // Ids of an unknown version can be longer than version 1 allows. If they do not fit into 256
  // bytes the write fails and nothing is sent.
  auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions.data(), versions.size());
  if (n <= 0) return;
  Transmit t;
  t.destination = meta.source;
  t.contents = std::as_bytes(std::span(out.data(), static_cast<std::size_t>(n)));
  vn_sent.fetch_add(1, std::memory_order_relaxed);
  send(std::span(&t, 1));
}

// Asks the client to prove its address. The token binds the address, the new id and the client's
// first destination id under token_key, and handle_unknown_long verifies it when the client
// returns.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const RecvMeta& meta, Instant now, const ServerConfig& server) {
  AddrStorage remote;
  remote.set(meta.source);
  // The client uses this id as its next destination, so it returns under a different id; the first
  // one has to travel inside the token.
  ngtcp2_cid scid = random_cid(kConnectionIdLength);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  auto tl = ngtcp2_crypto_generate_retry_token(token.data(), server.token_key.data(), server.token_key.size(),
                                               hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&remote.ss),
                                               remote.len, &scid, &hd.dcid, to_ts(now));
  if (tl < 0) return;
  std::array<std::uint8_t, 1500> out;
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<std::size_t>(tl));
  if (n <= 0) return;
  Transmit t;
  t.destination = meta.source;
  t.contents = std::as_bytes(std::span(out.data(), static_cast<std::size_t>(n)));
  retries_sent.fetch_add(1, std::memory_order_relaxed);
  send(std::span(&t, 1));
}

// Ends an attempt without creating a connection. The packet is protected with Initial keys, which
// derive from the id the client chose, so the header alone is enough to write it. The ids are
// swapped because the packet goes the other way.
void EndpointCore::send_close_for(const ngtcp2_pkt_hd& hd, const RecvMeta& meta, std::uint64_t error_code) {
  std::array<std::uint8_t, 1500> out;
  auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, error_code,
                                                nullptr, 0);
  if (n <= 0) return;
  Transmit t;
  t.destination = meta.source;
  t.contents = std::as_bytes(std::span(out.data(), static_cast<std::size_t>(n)));
  send(std::span(&t, 1));
}

// Turns a pending attempt into a running connection. The order is: claim the attempt under the
// lock, set up the connection, drop the pending entry, add the connection, replay the held
// packets, then start the driver. The parameter cfg hides the endpoint's own cfg member here.
std::expected<Connection, ConnectionError> EndpointCore::accept_incoming(const std::shared_ptr<IncomingState>& in,
                                                                        std::shared_ptr<const ServerConfig> cfg) {
  std::vector<std::vector<std::byte>> packets;
  {
    std::lock_guard lock(table_mutex_);
    // Claiming and checking happen under one lock, so of two competing decisions on the same
    // attempt one wins and the other sees decided.
    if (in->decided || closing_) {
      ConnectionError e;
      e.kind = ConnectionError::Kind::LocallyClosed;
      return std::unexpected(e);
    }
    in->decided = true;
    // The entry stays until the connection owns the attempt's id: a copy of the Initial arriving in between (a
    // retransmission, or one sent over several paths) must not open a second attempt.
    pending_incoming_bytes_ -= in->packet_bytes;
    in->packet_bytes = 0;
    packets = std::move(in->packets);
    // The fallback is read at accept time, so it is the server configuration in force now and not
    // the one at the time the Initial arrived.
    if (!cfg) cfg = server_;
  }
  // Takes the lock itself, so it must be called without it. Both the failure paths and the
  // successful one go through it; an entry left behind would swallow later packets with the same
  // id.
  auto forget_attempt = [&] {
    std::lock_guard lock(table_mutex_);
    pending_incoming_.erase(in->dcid_key);
  };
  ConnectionError failed;
  failed.kind = ConnectionError::Kind::TransportError;
  if (!cfg || !cfg->tls) {
    forget_attempt();
    failed.reason = {'n', 'o', ' ', 's', 'e', 'r', 'v', 'e', 'r'};
    return std::unexpected(failed);
  }
  auto core = std::make_shared<ConnectionCore>(shared_from_this(), Side::Server, cfg->transport, cfg->path_layer);
  auto r = core->init_server(local, in->remote, in->hd, *cfg, in->retry_odcid, in->validated);
  // Comes after init_server, so that at no moment is the attempt's id unknown to both tables.
  forget_attempt();
  if (!r) {
    core->abandon();
    auto text = r.error().message();
    failed.reason.assign(text.begin(), text.end());
    return std::unexpected(failed);
  }
  add_connection(core);
  auto now = Clock::now();
  RecvMeta meta;
  meta.source = in->remote;
  meta.destination = in->local_ip;
  // Replayed in arrival order before the driver starts, followed by one after_input, just as the
  // receive loop does for a batch.
  for (auto& p : packets) core->on_packet(p, meta, now);
  core->after_input(now);
  runtime->spawn(ConnectionCore::drive(core));
  // Teardown may have copied connections_ before this one was added. Nothing else would then end
  // it, so it is ended here.
  if (runtime->cancelled()) core->abandon();
  return Connection(std::make_shared<ConnectionHandle>(core));
}

// Packets held for the attempt are discarded and their bytes returned to the shared budget. The
// close packet is sent after the lock is released; an attempt already decided is left alone.
void EndpointCore::refuse_incoming(const std::shared_ptr<IncomingState>& in) {
  {
    std::lock_guard lock(table_mutex_);
    if (in->decided) return;
    in->decided = true;
    pending_incoming_.erase(in->dcid_key);
    pending_incoming_bytes_ -= in->packet_bytes;
    in->packets.clear();
  }
  RecvMeta meta;
  meta.source = in->remote;
  send_close_for(in->hd, meta, kConnectionRefused);
}

// Like refusing, but silent: the client hears nothing and runs into its own timeout. A later copy
// of its Initial can open a new attempt, because the entry is gone.
void EndpointCore::ignore_incoming(const std::shared_ptr<IncomingState>& in) {
  std::lock_guard lock(table_mutex_);
  if (in->decided) return;
  in->decided = true;
  pending_incoming_.erase(in->dcid_key);
  pending_incoming_bytes_ -= in->packet_bytes;
  in->packets.clear();
}

// Validates its input before any state exists, then sets up the client connection, adds it and
// spawns its driver. It returns before the handshake is done; Connecting::wait waits for that. The
// parameter cfg hides the member of the same name.
std::expected<Connecting, ConnectError> EndpointCore::connect(const SocketAddr& remote, const ClientConfig& cfg,
                                                              std::string_view server_name) {
  {
    std::lock_guard lock(table_mutex_);
    if (closing_ || runtime->cancelled()) return std::unexpected(ConnectError{ConnectError::Kind::EndpointStopping, 0, {}});
  }
  if (remote.port() == 0 || remote.address().is_unspecified()) {
    return std::unexpected(ConnectError{ConnectError::Kind::InvalidRemoteAddress, 0, remote.address().to_string()});
  }
  if (server_name.size() > 255) return std::unexpected(ConnectError{ConnectError::Kind::InvalidServerName, 0, {}});
  if (!cfg.tls) return std::unexpected(ConnectError{ConnectError::Kind::TlsSetup, 0, "no TLS configuration"});
  if (auto bad = cfg.transport.invalid_reason()) {
    return std::unexpected(ConnectError{ConnectError::Kind::InvalidTransportConfig, 0, *bad});
  }
  // An IPv6 socket reports IPv4 sources in their mapped form; a path written otherwise would never match them, and
  // ngtcp2 drops every reply of the handshake as coming from another path.
  const SocketAddr dialed = local.address().is_v6() && remote.address().is_v4()
                                ? SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()),
                                             remote.port())
                                : remote;
  auto core = std::make_shared<ConnectionCore>(shared_from_this(), Side::Client, cfg.transport, cfg.path_layer);
  auto r = core->init_client(local, dialed, cfg, server_name);
  if (!r) {
    // The connection was not added to connections_ yet, so it has to be ended here rather than by
    // teardown.
    core->abandon();
    return std::unexpected(r.error());
  }
  add_connection(core);
  runtime->spawn(ConnectionCore::drive(core));
  // Covers a cancellation after the check at the top, when teardown may already have missed this
  // connection.
  if (runtime->cancelled()) core->abandon();
  return Connecting(Connection(std::make_shared<ConnectionHandle>(core)));
}

// Returns the oldest undecided attempt, or nullopt once the endpoint is closing or the runtime is
// cancelled. Waits outside the lock and looks again after each wake-up, since another caller may
// have taken the attempt.
asio::awaitable<std::optional<Incoming>> EndpointCore::accept() {
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard lock(table_mutex_);
      while (!accept_queue_.empty()) {
        auto in = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        if (!in->decided) co_return Incoming(std::move(in));
      }
      if (closing_ || runtime->cancelled()) co_return std::nullopt;
      // Read while the lock is held. An attempt is queued under that lock and announced
      // afterwards, so one that comes after the check above also moves the generation on.
      gen = accept_event_.generation();
    }
    co_await accept_event_.async_wait(gen, asio::use_awaitable);
  }
}

// Refuses further work at once and starts an orderly close of each connection, with the given code
// and reason. It does not wait: connections leave connections_ as they finish, which wait_idle
// observes. The receive loop goes on, so closing connections can still hear their peers.
void EndpointCore::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  std::vector<std::shared_ptr<ConnectionCore>> conns;
  {
    std::lock_guard lock(table_mutex_);
    closing_ = true;
    for (auto& in : accept_queue_) {
      in->decided = true;
      in->packets.clear();
    }
    accept_queue_.clear();
    pending_incoming_.clear();
    pending_incoming_bytes_ = 0;
    // Copied, because closing takes a connection's mutex and may remove it from this map. Doing
    // that under table_mutex_ would invert the lock order used by the register functions and could
    // deadlock.
    for (auto& [id, c] : connections_) conns.push_back(c);
  }
  accept_event_.notify_all();
  for (auto& c : conns) c->close(code, reason);
}

// Runs when the receive loop has ended. With nobody left to deliver packets an orderly close could
// not complete, so the connections are abandoned instead of closed.
void EndpointCore::teardown() {
  std::vector<std::shared_ptr<ConnectionCore>> conns;
  {
    std::lock_guard lock(table_mutex_);
    closing_ = true;
    accept_queue_.clear();
    pending_incoming_.clear();
    pending_incoming_bytes_ = 0;
    for (auto& [id, c] : connections_) conns.push_back(c);
  }
  accept_event_.notify_all();
  for (auto& c : conns) c->abandon();
  idle_event_.notify_all();
}

// Returns once connections_ is empty, at once if it already is. Adding a connection also wakes it,
// so it checks again and goes back to waiting. It does not stop new connections by itself.
asio::awaitable<void> EndpointCore::wait_idle() {
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard lock(table_mutex_);
      if (connections_.empty()) co_return;
      gen = idle_event_.generation();
    }
    co_await idle_event_.async_wait(gen, asio::use_awaitable);
  }
}

// Works on a copy for the same lock order as close(); a connection added after the copy does not
// get this hint.
void EndpointCore::network_change(const std::shared_ptr<const NetworkChangeHint>& hint) {
  std::vector<std::shared_ptr<ConnectionCore>> conns;
  {
    std::lock_guard lock(table_mutex_);
    for (auto& [id, c] : connections_) conns.push_back(c);
  }
  for (auto& c : conns) c->network_change(hint);
}

std::size_t EndpointCore::connection_count() const {
  std::lock_guard lock(table_mutex_);
  return connections_.size();
}

}  // namespace detail

// ---- public wrappers -------------------------------------------------------------------------------------------

std::expected<std::shared_ptr<Endpoint>, ConnectError> Endpoint::create(EndpointConfig config,
                                                                        std::optional<ServerConfig> server,
                                                                        std::shared_ptr<Socket> socket,
                                                                        std::shared_ptr<Runtime> runtime) {
  // reset_token_for copies this many bytes out of the signature, so a shorter one must be turned
  // away here.
  if (!config.reset_key || config.reset_key->signature_len() < NGTCP2_STATELESS_RESET_TOKENLEN) {
    return std::unexpected(ConnectError{ConnectError::Kind::Transport, 0, "reset key missing or too short"});
  }
  if (!socket || !runtime) return std::unexpected(ConnectError{ConnectError::Kind::Transport, 0, "no socket or runtime"});
  if (server) {
    if (!server->tls) return std::unexpected(ConnectError{ConnectError::Kind::TlsSetup, 0, "no TLS configuration"});
    if (auto bad = server->transport.invalid_reason()) {
      return std::unexpected(ConnectError{ConnectError::Kind::InvalidTransportConfig, 0, *bad});
    }
  }
  // Asked before the socket is moved into the core. A failure here leaves nothing running, as the
  // receive loop has not started.
  auto local = socket->local_addr();
  if (!local) return std::unexpected(ConnectError{ConnectError::Kind::Transport, 0, local.error().message});
  auto core = std::make_shared<EndpointCore>(std::move(config), std::move(server), std::move(socket),
                                             std::move(runtime), *local);
  core->start();
  return std::make_shared<Endpoint>(std::move(core));
}

// Destroying an Endpoint does not close its connections: the receive loop holds its own reference
// to the core until the runtime is cancelled or the socket fails. Call close() and wait_idle() for
// an orderly end.
Endpoint::~Endpoint() = default;

std::expected<Connecting, ConnectError> Endpoint::connect(const SocketAddr& remote, const ClientConfig& config,
                                                          std::string_view server_name) {
  return core_->connect(remote, config, server_name);
}
asio::awaitable<std::optional<Incoming>> Endpoint::accept() { return core_->accept(); }
void Endpoint::set_server_config(std::optional<ServerConfig> server) { core_->set_server_config(std::move(server)); }
void Endpoint::network_change(const std::shared_ptr<const NetworkChangeHint>& hint) { core_->network_change(hint); }
void Endpoint::close(std::uint64_t code, std::span<const std::uint8_t> reason) { core_->close(code, reason); }
asio::awaitable<void> Endpoint::wait_idle() { return core_->wait_idle(); }
std::size_t Endpoint::connection_count() const { return core_->connection_count(); }
SocketAddr Endpoint::local_addr() const { return core_->local; }
const std::shared_ptr<Runtime>& Endpoint::runtime() const { return core_->runtime; }
// The counters are read one after another while they may be moving, so the figures need not belong
// to one instant; a connection can appear in one total and not yet in another.
EndpointStats Endpoint::stats() const {
  EndpointStats s;
  s.received_datagrams = core_->received_datagrams.load();
  s.dropped_datagrams = core_->dropped_datagrams.load();
  s.stateless_resets_sent = core_->resets_sent.load();
  s.version_negotiations_sent = core_->vn_sent.load();
  s.retries_sent = core_->retries_sent.load();
  s.connections_opened = core_->opened.load();
  s.connections_closed = core_->closed_count.load();
  auto drops = [&](path::Drop d) { return core_->control_drops[static_cast<std::size_t>(d)].load(); };
  s.control_received = core_->control_received.load();
  s.control_unrecognised = drops(path::Drop::Unrecognised);
  s.control_unknown_key_id = core_->control_unknown_key_id.load();
  s.control_inactive = drops(path::Drop::Inactive);
  s.control_replayed = drops(path::Drop::Replay);
  s.control_unauthenticated = drops(path::Drop::Authentication);
  s.control_malformed = drops(path::Drop::Malformed);
  s.control_relay_source_mismatch = drops(path::Drop::RelaySourceMismatch);
  s.control_not_allowed = drops(path::Drop::NotAllowed);
  return s;
}

// Returns a further reference to the same connection, so the Connecting keeps its own. On failure
// that one is still held until the Connecting is destroyed.
asio::awaitable<std::expected<Connection, ConnectionError>> Connecting::wait() {
  if (!conn_) co_return std::unexpected(ConnectionError{});
  auto r = co_await conn_->handle()->core->wait_handshake();
  if (!r) co_return std::unexpected(r.error());
  co_return *conn_;
}

SocketAddr Connecting::remote_address() const { return conn_ ? conn_->remote_address() : SocketAddr{}; }

// An attempt dropped without a decision is ignored, which frees its place and its bytes. Accept,
// refuse and ignore move state_ out first, so this does nothing after them.
Incoming::~Incoming() {
  if (state_) state_->ep->ignore_incoming(state_);
}
// This and the next two getters read through state_, so they are valid only until the attempt is
// accepted, refused or ignored.
SocketAddr Incoming::remote_address() const { return state_->remote; }
std::optional<IpAddr> Incoming::local_ip() const { return state_->local_ip; }
bool Incoming::remote_address_validated() const { return state_->validated; }
// A null configuration makes accept_incoming use the endpoint's current one.
asio::awaitable<std::expected<Connection, ConnectionError>> Incoming::accept() { return accept(nullptr); }
asio::awaitable<std::expected<Connection, ConnectionError>> Incoming::accept(std::shared_ptr<const ServerConfig> config) {
  auto state = std::move(state_);
  auto conn = state->ep->accept_incoming(state, std::move(config));
  if (!conn) co_return std::unexpected(conn.error());
  // The connection is already running here. If the handshake fails, the last handle goes with
  // conn, and the end of a ConnectionHandle closes the connection.
  auto r = co_await conn->handle()->core->wait_handshake();
  if (!r) co_return std::unexpected(r.error());
  co_return *conn;
}
void Incoming::refuse() {
  if (auto s = std::move(state_)) s->ep->refuse_incoming(s);
}
void Incoming::ignore() {
  if (auto s = std::move(state_)) s->ep->ignore_incoming(s);
}

// Connection and streams delegate to the core.
asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::open_bi() const {
  // The handle is passed along so that the streams can share it. The connection closes when its
  // last handle ends, so a stream still held keeps it open after the Connection object is gone.
  return handle_->core->open_bi(handle_);
}
asio::awaitable<std::expected<BiStream, ConnectionError>> Connection::accept_bi() const {
  return handle_->core->accept_bi(handle_);
}
std::optional<std::size_t> Connection::max_datagram_size() const { return handle_->core->max_datagram_size(); }
std::expected<void, SendDatagramError> Connection::send_datagram(std::span<const std::byte> data) const {
  return handle_->core->send_datagram(data);
}
std::size_t Connection::datagram_send_buffer_space() const { return handle_->core->datagram_send_buffer_space(); }
asio::awaitable<std::expected<std::vector<std::byte>, ConnectionError>> Connection::read_datagram() const {
  return handle_->core->read_datagram();
}
// Queues without writing, so that several datagrams can be gathered; flush_datagrams then gets
// them on their way.
std::expected<void, SendDatagramError> Connection::queue_datagram(std::span<const std::byte> head,
                                                                   std::span<const std::byte> body) const {
  return handle_->core->queue_datagram_for_flush(head, body);
}
void Connection::flush_datagrams() const { handle_->core->flush_datagrams(); }
asio::awaitable<bool> Connection::serve_datagrams() const { return handle_->core->serve_datagrams(); }
void Connection::set_datagram_handler(DatagramHandler handler) const {
  handle_->core->set_datagram_handler(std::move(handler));
}
asio::awaitable<ConnectionError> Connection::closed() const { return handle_->core->wait_closed(); }
std::optional<ConnectionError> Connection::close_reason() const { return handle_->core->close_reason(); }
void Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason) const {
  handle_->core->close(code, reason);
}
std::uint64_t Connection::stable_id() const { return handle_->core->id(); }
Side Connection::side() const { return handle_->core->side(); }
PathLayerMode Connection::path_layer_mode() const { return handle_->core->mode(); }
rt::OneshotReceiver<CloseReport> Connection::on_close() const { return handle_->core->on_close(); }
// Reads the transport's clock, which may be virtual time in a simulation; compare it with the
// connection's own time stamps rather than with the system clock.
Instant Connection::now() const { return Clock::now(); }
std::optional<Duration> Connection::first_path_rtt() const { return handle_->core->first_path_rtt(); }
PathEventReceiver Connection::subscribe_path_events() const { return handle_->core->subscribe_path_events(); }
// A snapshot: later changes to the path do not show in the returned view. The layer's state is
// reduced to whether the path is open.
std::optional<PathView> Connection::path(PathId id) const {
  auto p = handle_->core->path_info(id);
  if (!p) return std::nullopt;
  return PathView{p->id, p->remote, p->local, p->status, p->state == path::PathState::Open, p->stats};
}
std::optional<PathStats> Connection::path_stats(PathId id) const { return handle_->core->path_stats(id); }
std::expected<PathId, OpenPathError> Connection::open_path(const SocketAddr& remote, std::optional<IpAddr> local,
                                                           PathStatus initial) const {
  return handle_->core->open_path(remote, local, initial);
}
std::expected<void, ClosePathError> Connection::close_path(PathId id, std::uint64_t error_code) const {
  return handle_->core->close_path(id, error_code);
}
std::expected<PathStatus, SetPathStatusError> Connection::set_path_status(PathId id, PathStatus status) const {
  return handle_->core->set_path_status(id, status);
}
std::expected<void, ClosedPath> Connection::set_path_max_idle_timeout(PathId id, Duration d) const {
  return handle_->core->set_path_max_idle_timeout(id, d);
}
std::expected<void, ClosedPath> Connection::ping_path(PathId id) const { return handle_->core->ping_path(id); }
CandidateEventReceiver Connection::subscribe_remote_candidates() const {
  return handle_->core->subscribe_remote_candidates();
}
std::expected<std::vector<SocketAddr>, NatTraversalError> Connection::local_candidates() const {
  return handle_->core->local_candidates();
}
std::expected<void, NatTraversalError> Connection::add_local_candidate(const SocketAddr& addr) const {
  return handle_->core->add_local_candidate(addr);
}
std::expected<void, NatTraversalError> Connection::remove_local_candidate(const SocketAddr& addr) const {
  return handle_->core->remove_local_candidate(addr);
}
std::expected<std::vector<SocketAddr>, NatTraversalError> Connection::remote_candidates() const {
  return handle_->core->remote_candidates();
}
std::expected<std::vector<SocketAddr>, NatTraversalError> Connection::start_nat_traversal_round() const {
  return handle_->core->start_nat_traversal_round();
}
rt::Watcher<std::optional<SocketAddr>> Connection::observed_address() const {
  return handle_->core->observed_address();
}
std::expected<std::vector<std::uint8_t>, TlsError> Connection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t length) const {
  return handle_->core->export_keying_material(label, context, length);
}
RttStats Connection::rtt() const { return handle_->core->rtt(); }
SocketAddr Connection::remote_address() const { return handle_->core->remote_address(); }
SocketAddr Connection::last_source_address() const { return handle_->core->last_source_address(); }
std::expected<void, RebindError> Connection::adopt_mixed_remote(const SocketAddr& endpoint_id_mapped_addr) const {
  return handle_->core->adopt_mixed_remote(endpoint_id_mapped_addr);
}
std::optional<std::string> Connection::alpn() const { return handle_->core->alpn(); }
std::vector<std::vector<std::uint8_t>> Connection::peer_certificates() const {
  return handle_->core->peer_certificates();
}
// Empty unless the peer presented exactly one Ed25519 key; a longer list of certificates gives no
// key.
std::optional<std::array<std::uint8_t, 32>> Connection::peer_public_key() const {
  return detail::ed25519_key_of(peer_certificates());
}
void Connection::network_change(const std::shared_ptr<const NetworkChangeHint>& hint) const {
  handle_->core->network_change(hint);
}
WeakConnection Connection::downgrade() const { return WeakConnection(handle_); }

// The stream held so far is reported as dropped before the new one is taken over. Without the self
// check, assigning a stream to itself would drop the handle it is meant to keep.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    if (conn_) conn_->core->send_handle_dropped(id_);
    conn_ = std::move(o.conn_);
    id_ = o.id_;
  }
  return *this;
}
// A moved-from stream has no conn_ and reports nothing, so each stream id is reported dropped
// once.
SendStream::~SendStream() {
  if (conn_) conn_->core->send_handle_dropped(id_);
}
// Returns the core's awaitable, which holds just a view of data: the bytes must stay valid until
// it has completed.
asio::awaitable<std::expected<void, StreamError>> SendStream::write_all(std::span<const std::byte> data) {
  return conn_->core->write_all(id_, data);
}
std::expected<void, StreamError> SendStream::finish() { return conn_->core->finish(id_); }
void SendStream::reset(std::uint64_t code) { conn_->core->reset_stream(id_, code); }

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    if (conn_) conn_->core->recv_handle_dropped(id_);
    conn_ = std::move(o.conn_);
    id_ = o.id_;
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (conn_) conn_->core->recv_handle_dropped(id_);
}
// Asks the core for the exact length, so the count it returns carries no news and is left out of
// the result.
asio::awaitable<std::expected<void, StreamError>> RecvStream::read_exact(std::span<std::byte> out) {
  auto r = co_await conn_->core->read(id_, out, true);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, StreamError>{};
}
// May return fewer bytes than out has room for; the count tells how many were filled.
asio::awaitable<std::expected<std::size_t, StreamError>> RecvStream::read_some(std::span<std::byte> out) {
  return conn_->core->read(id_, out, false);
}
void RecvStream::stop(std::uint64_t code) { conn_->core->stop_stream(id_, code); }

// Lets TLS callbacks, which are given only the session, reach the user data of its connection. The
// session pointer must be ngtcp2's connection reference, with the ConnectionCore as its user_data.
void* session_user_data(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  // A session with no reference attached, or one not filled in yet, gives null instead of being
  // followed.
  if (!ref || ref->get_conn == nullptr) return nullptr;
  return static_cast<ConnectionCore*>(ref->user_data)->tls_user_data();
}

}  // namespace quorvel::quic
