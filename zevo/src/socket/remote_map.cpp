#include "zevo/src/socket/remote_map.hpp"

#include <array>
#include <span>

#include <boost/asio/post.hpp>

#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::remote_map";
}

std::string remote_message_debug(const RemoteStateMessage& m) {
  switch (m.index()) {
    case 0: {
      const auto& d = std::get<RemoteSendDatagram>(m);
      return "SendDatagram(" + std::to_string(d.transmit.contents.size()) + " bytes)";
    }
    case 1: return "ResolveRemote(..)";
    case 2: return "AddConnection(..)";
    default: return std::string("NetworkChange { is_major: ") +
                    (std::get<RemoteNetworkChange>(m).is_major ? "true" : "false") + " }";
  }
}

namespace {
void send_datagram(const RemoteSendDatagram& d, std::span<const SocketAddr> addrs) {
  for (const auto& addr : addrs) {
    auto r = d.sender->poll_send([] {}, NetworkPathIp{addr, std::nullopt}, d.transmit.segment_size, d.transmit.contents,
                                 d.transmit.ecn);
    if (r.kind == SendResult::Kind::Error)
      ZEVO_SOCKET_LOG(socket_log::Level::Debug, TARGET, "send failed: " + r.error, {{"dst", addr.to_string()}});
  }
}
}  // namespace

std::shared_ptr<RemoteInbox> RemoteMap::get(const EndpointId& id) const {
  std::shared_lock lock(mutex_);
  if (auto it = actors_.find(id); it != actors_.end()) return it->second;
  return nullptr;
}

void RemoteMap::insert(const EndpointId& id, std::shared_ptr<RemoteInbox> inbox) {
  std::unique_lock lock(mutex_);
  actors_[id] = std::move(inbox);
}

void RemoteMap::remove(const EndpointId& id) {
  std::unique_lock lock(mutex_);
  actors_.erase(id);
}

std::vector<std::pair<EndpointId, std::shared_ptr<RemoteInbox>>> RemoteMap::entries() const {
  std::shared_lock lock(mutex_);
  return {actors_.begin(), actors_.end()};
}

std::size_t RemoteMap::size() const {
  std::shared_lock lock(mutex_);
  return actors_.size();
}

bool DirectRemoteActor::try_send(RemoteStateMessage msg) {
  bool start = false;
  {
    std::unique_lock lock(mutex_);
    if (stopped_ || queue_.size() >= REMOTE_INBOX_CAPACITY) return false;
    // With nothing queued ahead of it, a datagram to known addresses goes out on the caller's thread: a hand-off
    // per transmit to a worker costs more than the send itself.
    if (auto* d = std::get_if<RemoteSendDatagram>(&msg); d && queue_.empty() && !draining_ && !direct_.empty()) {
      constexpr std::size_t kInline = 4;
      std::array<SocketAddr, kInline> few;
      std::vector<SocketAddr> many;
      std::span<const SocketAddr> addrs;
      if (direct_.size() <= kInline) {
        std::copy(direct_.begin(), direct_.end(), few.begin());
        addrs = std::span<const SocketAddr>(few.data(), direct_.size());
      } else {
        many = direct_;
        addrs = many;
      }
      lock.unlock();
      send_datagram(*d, addrs);
      return true;
    }
    queue_.push_back(std::move(msg));
    if (!draining_) draining_ = start = true;
  }
  if (start) boost::asio::post(executor_, [self = shared_from_this()] { self->drain(); });
  return true;
}

void DirectRemoteActor::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  queue_.clear();
}

std::vector<SocketAddr> DirectRemoteActor::direct_addrs() const {
  std::lock_guard lock(mutex_);
  return direct_;
}

void DirectRemoteActor::drain() {
  for (;;) {
    std::vector<RemoteStateMessage> batch;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || stopped_) {
        draining_ = false;
        return;
      }
      batch.swap(queue_);
    }
    for (auto& m : batch) handle(m);
  }
}

void DirectRemoteActor::handle(RemoteStateMessage& msg) {
  if (auto* d = std::get_if<RemoteSendDatagram>(&msg)) {
    auto addrs = direct_addrs();
    send_datagram(*d, addrs);
    return;
  }
  if (auto* r = std::get_if<RemoteResolve>(&msg)) {
    bool any = false;
    {
      std::lock_guard lock(mutex_);
      for (const auto& a : r->addrs) {
        auto* ip = std::get_if<SocketAddr>(&a);
        if (!ip) continue;  // relay and custom paths need the remote-state actor
        const SocketAddr canon = to_canonical(*ip);
        bool known = false;
        for (const auto& k : direct_)
          if (k == canon) known = true;
        if (!known) direct_.push_back(canon);
      }
      any = !direct_.empty();
    }
    if (r->reply) r->reply(any ? std::nullopt : std::optional<std::string>("no direct address known for the remote"));
    return;
  }
  if (auto* c = std::get_if<RemoteAddConnection>(&msg)) {
    if (c->reply) c->reply(std::make_shared<PathWatcher>());
    return;
  }
  // Network changes change nothing for fixed direct addresses.
}

bool send_to_remote_actor(RemoteMap& map, MappedAddrs& mapped, const boost::asio::any_io_executor& executor,
                          const EndpointId& id, RemoteStateMessage msg) {
  auto inbox = map.get(id);
  if (!inbox) {
    mapped.endpoint_addrs.get_or_insert(id);
    inbox = std::make_shared<DirectRemoteActor>(executor, id);
    map.insert(id, inbox);
  }
  return inbox->try_send(std::move(msg));
}

}  // namespace zevo
