/*
 * Joins the socket's non-blocking send and receive calls to a relay actor stepped on a strand,
 * with the relay client behind callback interfaces. Outgoing datagrams are copied into a bounded
 * queue whose receiving end the actor holds; received batches come back through a second queue and
 * are cut to the caller's buffer, the unread rest being kept for the next call. Control messages
 * take a third queue. Client operations run as coroutines on a strand made for each dial, which
 * the resulting connection inherits, and report through a `done` callback. Destruction cancels the
 * token and closes the queue ends without waiting for the actor.
 */
#include "zevo/src/socket/transports/relay/relay_transport.hpp"

#include <cstring>
#include <fstream>

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rt/timeout.hpp"
#include "zevo/src/socket/socket_log.hpp"
#include "zevo/src/socket/transports/transports_sender.hpp"

namespace zevo::relay_transport {

namespace asio = boost::asio;
using socket_log::Level;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Adapts the awaitable relay client to callbacks. Each start_* method spawns a static coroutine
// that takes a shared_ptr to the connection by value, so the client outlives the operation even
// when the caller drops its reference meanwhile. `done` runs on the strand.
class ClientConn final : public RelayConn, public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(Strand strand, std::unique_ptr<relay::RelayClient> client)
      : strand_(std::move(strand)), client_(std::move(client)) {}

  std::optional<IpAddr> local_ip() const override {
    const auto& ep = client_->local_addr();
    if (ep.port() == 0 && ep.address().is_unspecified()) return std::nullopt;
    return ep.address();
  }

  void start_send(std::vector<relay::ClientToRelayMsg> msgs, std::function<void(std::optional<std::string>)> done) override {
    asio::co_spawn(strand_, send_all(shared_from_this(), std::move(msgs), std::move(done)), asio::detached);
  }
  void start_recv(std::function<void(RecvOutcome)> done) override {
    asio::co_spawn(strand_, recv_one(shared_from_this(), std::move(done)), asio::detached);
  }
  void start_close(std::function<void(std::optional<std::string>)> done) override {
    asio::co_spawn(strand_, close(shared_from_this(), std::move(done)), asio::detached);
  }

 private:
  // Hands the whole batch to the client first and flushes once at the end. The first message the
  // client refuses ends the batch: the later ones are not handed over, no flush follows, and
  // `done` gets that error.
  static asio::awaitable<void> send_all(std::shared_ptr<ClientConn> self, std::vector<relay::ClientToRelayMsg> msgs,
                                        std::function<void(std::optional<std::string>)> done) {
    for (const auto& m : msgs) {
      if (auto r = self->client_->send_client_message(m); !r) {
        done(r.error().to_string());
        co_return;
      }
    }
    auto r = co_await self->client_->flush();
    done(r ? std::nullopt : std::optional<std::string>(r.error().to_string()));
  }
  // Reads one message per call, so the caller starts the next receive itself. The result has two
  // layers: an empty optional means the stream ended, while an error inside it means the read
  // failed.
  static asio::awaitable<void> recv_one(std::shared_ptr<ClientConn> self, std::function<void(RecvOutcome)> done) {
    auto next = co_await self->client_->recv();
    if (!next) {
      done(RecvOutcome(std::nullopt));
    } else if (!*next) {
      done(std::unexpected(next->error().to_string()));
    } else {
      done(RecvOutcome(std::move(**next)));
    }
  }
  static asio::awaitable<void> close(std::shared_ptr<ClientConn> self,
                                     std::function<void(std::optional<std::string>)> done) {
    // The outer result tells whether the two seconds ran out, the inner one how the close went, so
    // `r` must be tested before `*r`.
    auto r = co_await quorvel::rt::with_timeout(std::chrono::seconds(2), self->client_->close());
    if (!r) done(std::string("close timed out"));
    else if (!*r) done(r->error().to_string());
    else done(std::nullopt);
  }

  Strand strand_;
  std::shared_ptr<relay::RelayClient> client_;
};

// The cancellation of a dial in progress. `finished` is set on the strand when the dial's coroutine ends: a
// signal emitted after that would reach a handler that is gone. The relay client's dial hops to a strand of its
// own, and a cancellation that crosses that hop while the dial is completing can reach a freed handler (Boost
// 1.81), so an abandoned dial gets a grace period to finish by itself before it is cancelled: dials that fail
// fast (refused, unreachable) then never see a cancellation at all.
struct DialControl {
  asio::cancellation_signal signal;
  // A plain bool is enough because the dial's coroutine and the grace timer that reads it run on
  // the same strand.
  bool finished = false;
};

// Owning this handle keeps the dial wanted; dropping it is how the dial is abandoned. Since the
// dial may still finish during the grace period, `done` can run after the handle is gone, and its
// receiver must cope with a late outcome.
class ClientDial final : public DialHandle {
 public:
  ClientDial(Strand strand, std::shared_ptr<DialControl> control)
      : strand_(std::move(strand)), control_(std::move(control)) {}
  ~ClientDial() override {
    auto timer = std::make_shared<asio::steady_timer>(strand_, ABANDON_GRACE);
    // The handler captures its own timer, since destroying the timer would cancel the wait at
    // once. Capturing `control_` keeps the signal alive until the timer has fired. After a
    // finished dial the handler does nothing.
    timer->async_wait([timer, c = control_](boost::system::error_code) {
      // A coroutine started with co_spawn reacts to terminal cancellation only by default, so a
      // weaker type would have no effect here.
      if (!c->finished) c->signal.emit(asio::cancellation_type::terminal);
    });
  }
  static constexpr auto ABANDON_GRACE = std::chrono::seconds(1);

 private:
  Strand strand_;
  std::shared_ptr<DialControl> control_;
};

class ClientConnector final : public RelayConnector {
 public:
  ClientConnector(asio::any_io_executor ex, relay::RelayClientBuilder builder)
      : ex_(std::move(ex)), builder_(std::make_shared<relay::RelayClientBuilder>(std::move(builder))) {}

  std::unique_ptr<DialHandle> start_dial(std::function<void(DialOutcome)> done) override {
    auto strand = asio::make_strand(ex_);
    auto control = std::make_shared<DialControl>();
    // The completion handler holds `control`, so the signal lives as long as the slot bound to it.
    // It sets `finished` too, which covers a coroutine that leaves by an exception before reaching
    // its own assignment.
    asio::co_spawn(strand, dial(strand, builder_, control, std::move(done)),
                   asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {
                     control->finished = true;
                   }));
    return std::make_unique<ClientDial>(strand, control);
  }

 private:
  // The builder comes as a shared_ptr by value because the client gets a reference to it across a
  // suspension; the connector may be destroyed while the dial runs.
  static asio::awaitable<void> dial(Strand strand, std::shared_ptr<relay::RelayClientBuilder> builder,
                                    std::shared_ptr<DialControl> control, std::function<void(DialOutcome)> done) {
    auto r = co_await relay::connect_relay_client(*builder);
    // Set before `done` runs, as the callback may drop the dial handle and so start the grace
    // timer.
    control->finished = true;
    if (!r) {
      done(std::unexpected(std::move(r.error())));
      co_return;
    }
    done(DialOutcome(std::make_shared<ClientConn>(strand, std::move(*r))));
  }

  asio::any_io_executor ex_;
  std::shared_ptr<relay::RelayClientBuilder> builder_;
};

// abort() only posts to the driver's strand, so the actor may still be in a step when it returns;
// the driver's `on_end` tells when it is over. Dropping this object does not abort the actor.
class DriverTask final : public ActiveRelayTask {
 public:
  explicit DriverTask(std::shared_ptr<StepDriver> d) : driver_(std::move(d)) {}
  void abort() override { driver_->abort(); }

 private:
  std::shared_ptr<StepDriver> driver_;
};

// Maps the two ECN bits of the IP header; the mask ignores higher bits. Binary 01 is ECT(1) and 10
// is ECT(0), so the order is not numeric. 00 means the packet is not ECN-capable and gives no
// codepoint.
std::optional<relay::EcnCodepoint> ecn_of(EcnCodepoint e) {
  switch (e & 3) {
    case 1: return relay::EcnCodepoint::Ect1;
    case 2: return relay::EcnCodepoint::Ect0;
    case 3: return relay::EcnCodepoint::Ce;
    default: return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<RelayConnector> client_connector(asio::any_io_executor ex, relay::RelayClientBuilder builder) {
  return std::make_shared<ClientConnector>(std::move(ex), std::move(builder));
}

// Returns null when the directory cannot be made or the write fails, so callers must check the
// result. mkdtemp replaces the X's in place, which is why `dir` is a writable array, and creates
// the directory for the owner alone.
std::shared_ptr<const std::string> write_trust_file(const std::string& pem) {
  char dir[] = "/tmp/zevo-relay-ca-XXXXXX";
  if (!::mkdtemp(dir)) return nullptr;
  const std::string path = std::string(dir) + "/ca.pem";
  {
    std::ofstream out(path, std::ios::binary);
    out << pem;
    if (!out) {
      ::rmdir(dir);
      return nullptr;
    }
  }
  const std::string d = dir;
  // The deleter owns a copy of the directory name because the array is gone by then. It unlinks
  // the file first, as rmdir removes empty directories only.
  return std::shared_ptr<const std::string>(new std::string(path), [d](const std::string* p) {
    ::unlink(p->c_str());
    ::rmdir(d.c_str());
    delete p;
  });
}

// Cuts the next piece off `item` and leaves the rest in it. With 1000 bytes in segments of 400 and
// a buffer of 900, n is 2: the first call gives 800 bytes with stride 400, and the second gives
// the last 200 without a stride. `item_done` tells the caller to discard the item, either because
// it is used up or because it cannot be delivered.
RecvPart take_part(RelayRecvDatagram& item, std::size_t buffer_len, bool* item_done) {
  auto& d = item.datagrams;
  RecvPart out;
  const std::size_t total = d.contents.size();
  std::size_t n = 0;
  if (!d.segment_size) {
    out.part = d.contents;
  } else {
    const std::size_t s = *d.segment_size;
    n = buffer_len / s;
    if (total <= n * s) out.part = d.contents;
    else if (buffer_len < s) out.part = {};
    else out.part = d.contents.slice(0, n * s);
  }
  const std::size_t seg = d.segment_size.value_or(0);
  d.contents = d.contents.slice(out.part.size());
  // A stride is reported only when the part holds more than one segment; a single datagram needs
  // none.
  if (d.segment_size && out.part.size() > seg && n > 1) out.stride = d.segment_size;
  // A rest of at most one segment is a plain datagram from here on, so the next call compares its
  // real length with the buffer instead of the segment size.
  if (d.segment_size && d.contents.size() <= seg) d.segment_size.reset();
  *item_done = d.contents.empty();
  // With a segment of 1200 and a buffer of 1000 no whole segment fits, so the entire batch is
  // given up. Keeping it would block the queue behind it at each retry with that buffer.
  if (out.part.empty()) {
    *item_done = true;
    out.kind = RecvPart::Kind::SegmentTooLarge;
    out.stride = seg ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(seg)) : std::nullopt;
  } else if (out.part.size() > buffer_len) {
    // Reached by an unsegmented datagram longer than the buffer. Its contents were already taken
    // whole, so `item_done` is true and nothing of it remains.
    out.kind = RecvPart::Kind::BufferTooSmall;
  }
  return out;
}

RelayTransportImpl::RelayTransportImpl(asio::any_io_executor ex, RelayTransportSettings settings,
                                       quorvel::rt::CancellationToken shutdown, std::shared_ptr<const void> keep_alive)
    : cancel_(shutdown.child_token()), keep_alive_(std::move(keep_alive)) {
  auto [send_tx, send_rx] = make_queue<RelaySendItem>(SEND_CHANNEL_CAPACITY);
  auto [recv_tx, recv_rx] = make_queue<RelayRecvDatagram>(RECV_QUEUE_CAPACITY);
  auto [inbox_tx, inbox_rx] = make_queue<RelayActorMessage>(ACTOR_INBOX_CAPACITY);
  send_channel_ = std::move(send_tx);
  recv_queue_ = std::move(recv_rx);
  actor_sender_ = std::move(inbox_tx);

  RelayActorConfig config;
  config.my_relay = my_relay_;
  config.metrics = settings.metrics;
  config.local_addrs = settings.local_addrs;
  if (settings.connector_for) {
    config.connector_for = settings.connector_for;
  } else {
    auto s = std::make_shared<RelayTransportSettings>(settings);
    // Runs once per requested connector. The settings are shared with the closure because the
    // constructor's argument is gone by then, and each connector gets a key cache of its own.
    config.connector_for = [ex, s](const RelayUrl& url) {
      relay::RelayClientBuilder b(url, s->secret_key);
      if (s->tls) b.tls = s->tls;
      b.proxy_url = s->proxy_url;
      b.resolver = s->resolver;
      if (auto v6 = s->ipv6_reported) b.prefer_ipv6 = [v6] { return v6->load(); };
      b.key_cache = relay::KeyCache::make(KEY_CACHE_CAPACITY);
      return client_connector(ex, std::move(b));
    };
  }
  config.spawn = [ex](ActiveRelayStart start, std::function<void()> on_end) -> std::shared_ptr<ActiveRelayTask> {
    auto driver = std::make_shared<StepDriver>(ex);
    auto actor = std::make_shared<ActiveRelayActor>(std::move(start));
    std::weak_ptr<StepDriver> weak = driver;
    // The waker holds the driver weakly: the driver owns the step closures, these own the actor,
    // and the actor owns the waker. A strong pointer would close that cycle; with this one a wake
    // after the driver's end does nothing.
    actor->set_waker([weak] {
      if (auto d = weak.lock()) d->wake();
    });
    driver->start({[actor] { actor->step(); }, [actor] { return actor->next_deadline(); },
                   [actor] { return actor->ended(); }, {}},
                  std::move(on_end));
    return std::make_shared<DriverTask>(driver);
  };

  auto actor = std::make_shared<RelayActor>(std::move(config), cancel_, std::move(inbox_rx), std::move(send_rx),
                                            std::move(recv_tx));
  actor_driver_ = std::make_shared<StepDriver>(ex);
  std::weak_ptr<StepDriver> weak = actor_driver_;
  actor->set_waker([weak] {
    if (auto d = weak.lock()) d->wake();
  });
  auto holder = std::make_shared<std::shared_ptr<RelayActor>>(actor);
  // The release hook drops the holder's reference, and the driver then clears the closures with
  // theirs, both on the strand.
  actor_driver_->start({[actor] { actor->step(); }, [actor] { return actor->next_deadline(); },
                        [actor] { return actor->ended(); }, [holder] { holder->reset(); }},
                       [] {});

  // Until network reports measure the relays, the first relay of the map is the home relay.
  if (settings.relay_map) {
    auto urls = settings.relay_map->urls();
    if (!urls.empty()) send_to_relay_actor(RelayActorMessage(NetworkReport{*urls.begin()}));
  }
}

RelayTransportImpl::~RelayTransportImpl() {
  cancel_.cancel();
  // Closing our ends lets the actor see its inbox and send channel gone.
  send_channel_ = QueueSender<RelaySendItem>();
  actor_sender_ = QueueSender<RelayActorMessage>();
}

SendResult RelayTransportImpl::try_send(zevo::RelaySendItem item, const Waker& waker) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.datagrams.contents.data());
  RelaySendItem out{item.endpoint_id, item.url,
                    Datagrams{ecn_of(item.datagrams.ecn),
                              item.datagrams.segment_size ? std::optional<std::uint16_t>(item.datagrams.segment_size)
                                                          : std::nullopt,
                              relay::Bytes::copy_from(std::span(bytes, item.datagrams.contents.size()))}};
  // The second round closes a race: room may appear between the failed push and the registration
  // of the waker, and that wake would be missed. If the queue is still full, the registered waker
  // signals when to try again.
  for (int round = 0; round < 2; ++round) {
    switch (send_channel_.try_push(out)) {
      case PushResult::Ok: return SendResult::ok();
      case PushResult::Closed: return SendResult::failed(RELAY_CHANNEL_CLOSED);
      case PushResult::Full:
        if (round == 0 && waker) send_channel_.queue()->wait_for_room(waker);
        break;
    }
  }
  return SendResult::pending();
}

// Delivers one part per call, under the mutex while the queue and the leftover item are touched.
RecvResult RelayTransportImpl::try_recv(RecvBuffer& buf, RecvInfo& info, const Waker& waker) {
  std::unique_lock lock(recv_mutex_);
  if (!pending_item_) {
    bool closed = false;
    pending_item_ = recv_queue_.try_pop(&closed);
    if (!pending_item_ && !closed) {
      if (waker) recv_queue_->set_waker(waker);
      // Popping again after registering the waker catches an item that arrived between the first
      // pop and the registration.
      pending_item_ = recv_queue_.try_pop(&closed);
    }
    if (!pending_item_) {
      if (closed) {
        ZEVO_SOCKET_LOG(Level::Error, TARGET, "relay_recv_channel closed");
        return RecvResult::failed("connection closed");
      }
      return RecvResult::pending();
    }
  }
  bool done = false;
  // Copied now because take_part may clear the segment size, and the warning below still needs it.
  const auto seg = pending_item_->datagrams.segment_size;
  RecvPart p = take_part(*pending_item_, buf.data.size(), &done);
  RelayUrl url = pending_item_->url;
  EndpointId src = pending_item_->src;
  if (done) pending_item_.reset();
  lock.unlock();
  switch (p.kind) {
    case RecvPart::Kind::SegmentTooLarge:
      ZEVO_SOCKET_LOG(Level::Warn, TARGET, "dropping received datagram: segment_size too large",
                      {{"buffer_len", std::to_string(buf.data.size())},
                       {"segment_size", seg ? std::to_string(*seg) : std::string("None")}});
      // The item was dropped, but more may be queued and no new arrival need follow to wake the
      // caller. Waking it here makes it poll again. The mutex is already released, so a waker may
      // call straight back into try_recv.
      if (waker) waker();
      return RecvResult::pending();
    case RecvPart::Kind::BufferTooSmall:
      ZEVO_SOCKET_LOG(Level::Warn, TARGET, "dropping received datagram: quic transport receive buffer too small",
                      {{"buffer_len", std::to_string(buf.data.size())},
                       {"datagram_len", std::to_string(p.part.size())},
                       {"segment_size", p.stride ? std::to_string(*p.stride) : std::string("None")}});
      if (waker) waker();
      return RecvResult::pending();
    case RecvPart::Kind::Deliver: break;
  }
  // The copy fits: take_part returns Deliver only for a part no longer than the buffer.
  std::memcpy(buf.data.data(), p.part.data(), p.part.size());
  buf.meta = RecvMeta{};
  buf.meta.len = p.part.size();
  // A single datagram gets its own length as stride, so splitting by stride yields exactly one.
  buf.meta.stride = p.stride ? *p.stride : p.part.size();
  buf.meta.ecn = 0;
  info.remote = TransportsAddrRelay{std::move(url), src};
  info.local.reset();
  return RecvResult::ok(1);
}

// Translates the socket's messages into the actor's own. A connection check with a rebind result
// of true becomes LinkChanged, one with false becomes SocketsRebound.
void RelayTransportImpl::send_to_relay_actor(zevo::RelayActorMessage msg) {
  if (auto* r = std::get_if<zevo::RelayActorReport>(&msg)) {
    send_to_relay_actor(RelayActorMessage(NetworkReport{r->report.preferred_relay}));
  } else if (std::get<zevo::RelayActorCheckConnections>(msg).after_rebind_result) {
    send_to_relay_actor(RelayActorMessage(LinkChanged{}));
  } else {
    send_to_relay_actor(RelayActorMessage(SocketsRebound{}));
  }
}

void RelayTransportImpl::send_to_relay_actor(RelayActorMessage msg) {
  switch (actor_sender_.try_push(msg)) {
    case PushResult::Ok: return;
    case PushResult::Full:
      ZEVO_SOCKET_LOG(Level::Warn, TARGET, "dropping message for relay actor, channel is full");
      return;
    case PushResult::Closed:
      ZEVO_SOCKET_LOG(Level::Warn, TARGET, "unable to send to relay actor, already closed");
      return;
  }
}

}  // namespace zevo::relay_transport
