/*
 * Tracks which connection holds each id, who has sent to that id, and every connection to close at
 * shut-down. Connections are held by weak pointers, so the registry does not keep them alive and
 * locks each pointer before use.
 */
#include "testing/relay/src/client_registry.hpp"

#include <algorithm>

#include "testing/relay/src/events.hpp"
#include "zevo-relay/src/protos/relay.hpp"

namespace quorvel::testing {

void ClientRegistry::add(const zevo::PublicKey& id, const std::shared_ptr<RelayPeer>& peer) {
  auto& slot = clients_[id];
  if (auto previous = slot.lock(); previous && previous != peer) {
    print_event("superseded id={}", id.fmt_short());
    previous->superseded();
  }
  slot = peer;
}

void ClientRegistry::remove(const zevo::PublicKey& id, const RelayPeer* peer) {
  const auto it = clients_.find(id);
  // A superseded connection that leaves late no longer matches the entry, so its successor stays
  // registered and no sender is told that the id has gone.
  if (it == clients_.end() || it->second.lock().get() != peer) return;
  clients_.erase(it);
  const auto senders = senders_.find(id);
  if (senders == senders_.end()) return;
  if (!closing_) {
    for (const zevo::PublicKey& sender : senders->second) {
      if (auto client = find(sender)) {
        print_event("endpoint_gone to={} gone={}", sender.fmt_short(), id.fmt_short());
        client->deliver(*zevo::relay::encode_relay_message(zevo::relay::EndpointGone{id}));
      }
    }
  }
  senders_.erase(senders);
}

std::shared_ptr<RelayPeer> ClientRegistry::find(const zevo::PublicKey& id) const {
  const auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second.lock();
}

void ClientRegistry::note_sender(const zevo::PublicKey& destination, const zevo::PublicKey& sender) {
  senders_[destination].insert(sender);
}

void ClientRegistry::track(const std::shared_ptr<RelayPeer>& peer) {
  // Drops dead entries on each new connection, so the list does not grow with every past one.
  std::erase_if(all_, [](const std::weak_ptr<RelayPeer>& entry) { return entry.expired(); });
  all_.push_back(peer);
}

void ClientRegistry::shut_down() {
  // Set before closing, so a remove() that follows from close_now() sends no notices.
  closing_ = true;
  for (const auto& entry : all_) {
    if (auto peer = entry.lock()) peer->close_now();
  }
}

}  // namespace quorvel::testing
