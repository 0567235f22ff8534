/*
 * Gathers the local addresses of the socket's transports into one list and keeps a cached copy
 * that others can watch. The factory builds the watch and gives it a weak pointer to itself; start
 * then spawns one follower per rebindable IP socket and per relay, and a change makes the follower
 * call current, which rebuilds the list and publishes it. Build through the factory, since the
 * followers reach the list only through that pointer.
 */
#include "zevo/src/socket/local_addrs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "zevo/src/socket/transport.hpp"

namespace zevo {

namespace asio = boost::asio;

bool operator==(const LocalAddrList& a, const LocalAddrList& b) {
  if (a.addrs.size() != b.addrs.size()) return false;
  // Order counts: the same two addresses swapped make an unequal list.
  for (std::size_t i = 0; i < a.addrs.size(); ++i)
    if (!transport_addr_eq(a.addrs[i], b.addrs[i])) return false;
  return true;
}

std::vector<TransportsAddr> transports_local_addrs(const Transports& t, const EndpointId& me) {
  std::vector<TransportsAddr> out;
  for (const auto* list : {&t.ip.v4, &t.ip.v6})
    for (const auto& tr : *list) {
      if (tr.rebindable) {
        // A rebindable socket's address is read from its published value, the one start follows;
        // other sockets are asked directly and left out when they report no address.
        out.emplace_back(tr.rebindable->published_local_addr().get());
      } else if (auto a = tr.socket->local_addr()) {
        out.emplace_back(SocketAddr::from_endpoint(*a));
      }
    }
  for (const auto& r : t.relay)
    if (auto home = r->home_relay()) out.emplace_back(TransportsAddrRelay{*home, me});
  for (const auto& c : t.custom)
    for (const auto& a : c->local_addrs()) out.emplace_back(a);
  return out;
}

struct LocalAddrsWatch::Sources {
  Transports transports;
  EndpointId me;
};

LocalAddrsWatch::LocalAddrsWatch(const Transports& transports, EndpointId me)
    : sources_(std::make_shared<Sources>(Sources{transports, me})),
      list_(LocalAddrList{transports_local_addrs(transports, me)}) {}

std::vector<TransportsAddr> LocalAddrsWatch::current() {
  std::lock_guard lock(mutex_);
  LocalAddrList next{transports_local_addrs(sources_->transports, sources_->me)};
  // Building and setting under one lock keeps a slower thread from publishing an older list over a
  // newer one.
  list_.set(next);
  return list_.get().addrs;
}

// Goes through current, so asking may also publish a changed list to the watchers.
std::optional<RelayUrl> LocalAddrsWatch::home_relay() {
  for (const auto& a : current())
    if (auto* r = std::get_if<TransportsAddrRelay>(&a)) return r->url;
  return std::nullopt;
}

namespace {
template <class T>
asio::awaitable<void> follow(quorvel::rt::Watcher<T> w, quorvel::rt::CancellationToken token,
                             std::weak_ptr<LocalAddrsWatch> target) {
  for (;;) {
    auto changed = co_await quorvel::rt::until_cancelled(token, w.updated());
    if (!changed || !*changed) co_return;  // cancelled, or the source is gone
    // The strong pointer lasts for one pass of the loop, so a follower waiting for the next change
    // does not hold the list.
    auto t = target.lock();
    if (!t) co_return;
    t->current();
  }
}
}  // namespace

void LocalAddrsWatch::start(const asio::any_io_executor& executor, quorvel::rt::CancellationToken token) {
  // The followers hold the list weakly: they never keep the socket's parts alive by themselves.
  for (const auto* list : {&sources_->transports.ip.v4, &sources_->transports.ip.v6})
    for (const auto& tr : *list)
      if (tr.rebindable)
        asio::co_spawn(executor, follow(tr.rebindable->published_local_addr().watch(), token, weak_self_),
                       asio::detached);
  for (const auto& r : sources_->transports.relay)
    asio::co_spawn(executor, follow(r->watch_home_relay(), token, weak_self_), asio::detached);
}

std::shared_ptr<LocalAddrsWatch> transports_local_addrs_watch(const Transports& transports, const EndpointId& me) {
  auto w = std::make_shared<LocalAddrsWatch>(transports, me);
  w->weak_self_ = w;
  return w;
}

}  // namespace zevo
