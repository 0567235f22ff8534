/*
 * Gives a remote's actor the results of the endpoint's address-lookup services as a stream it can
 * poll. Each resolve runs as a task on the executor, converts merged results into the socket's
 * types, queues them in a Handover and calls wake; the actor then drains the queue through next().
 * Task and stream each hold the Handover, so whichever ends last frees it.
 */
#include "zevo/src/endpoint/remote_lookup.hpp"

#include <deque>
#include <mutex>

#include "rt/task_set.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

namespace asio = boost::asio;

LookupItem remote_lookup_item(const address_lookup::Item& item) {
  const EndpointId& id = item.endpoint_info.endpoint_id;
  LookupItem out{id, {}, item.provenance};
  for (const auto& a : item.endpoint_info.data.addrs) {
    if (const auto* r = a.as_relay()) out.addrs.push_back(TransportsAddrRelay{*r, id});
    else if (const auto* ip = a.as_ip()) out.addrs.push_back(to_canonical(SocketAddr::from_endpoint(*ip)));
  }
  return out;
}

RemoteLookupError remote_lookup_error(const address_lookup::LookupError& e) {
  if (e.kind == address_lookup::LookupError::Kind::NoServiceConfigured) return NoServiceConfigured{};
  NoResults out;
  for (const auto& err : e.errors) out.errors.push_back(LookupServiceError{err.message(), err.causes(), err.debug()});
  return out;
}

namespace {
// What the resolve's task hands over to the actor's stream. The task and the actor run on different threads.
struct Handover {
  std::mutex mutex;  // guards events
  std::deque<LookupStream::Event> events;
  std::function<void()> wake;

  // The lock is released before wake runs, so a wake that leads straight back into next() does not
  // block on the same mutex.
  void push(LookupStream::Event e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    if (wake) wake();
  }
};

class ServicesStream final : public LookupStream {
 public:
  ServicesStream(std::shared_ptr<Handover> handover, quorvel::rt::JoinHandle<void> task)
      : handover_(std::move(handover)), task_(std::move(task)) {}
  ~ServicesStream() override { task_.abort(); }

  // Never waits. An empty result means only that nothing is queued now; the end of the lookup
  // arrives as an End event of its own.
  std::optional<Event> next() override {
    std::lock_guard lock(handover_->mutex);
    if (handover_->events.empty()) return std::nullopt;
    auto e = std::move(handover_->events.front());
    handover_->events.pop_front();
    return e;
  }

 private:
  std::shared_ptr<Handover> handover_;
  quorvel::rt::JoinHandle<void> task_;
};

// A service's error is queued like an item and does not stop the loop. One item followed by one
// error gives the actor three events, with End last.
asio::awaitable<void> run_resolve(address_lookup::MergedLookupStream merged, std::shared_ptr<Handover> out) {
  while (auto next = co_await merged.next()) {
    if (*next) out->push(remote_lookup_item(**next));
    else out->push(remote_lookup_error(next->error()));
  }
  out->push(LookupStream::End{});
}

class ServicesRemoteLookup final : public RemoteAddressLookup {
 public:
  ServicesRemoteLookup(std::shared_ptr<address_lookup::AddressLookupServices> services, asio::any_io_executor ex)
      : services_(std::move(services)), executor_(std::move(ex)) {}

  std::unique_ptr<LookupStream> resolve(const EndpointId& id, std::function<void()> wake) override {
    auto handover = std::make_shared<Handover>();
    // Set before the task is spawned, because push reads wake without the lock; the mutex covers
    // just the queue.
    handover->wake = std::move(wake);
    // The services are asked now, on the actor's thread, so the lookup counts when the actor starts it.
    auto task = quorvel::rt::spawn(executor_, run_resolve(services_->resolve(id), handover));
    return std::make_unique<ServicesStream>(std::move(handover), std::move(task));
  }

 private:
  std::shared_ptr<address_lookup::AddressLookupServices> services_;
  asio::any_io_executor executor_;
};
}  // namespace

std::shared_ptr<RemoteAddressLookup> services_remote_lookup(
    std::shared_ptr<address_lookup::AddressLookupServices> services, asio::any_io_executor executor) {
  return std::make_shared<ServicesRemoteLookup>(std::move(services), std::move(executor));
}

}  // namespace zevo
