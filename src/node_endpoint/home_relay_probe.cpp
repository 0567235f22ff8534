// The socket's home relay, read where only the socket's headers are seen.

#include <boost/asio/this_coro.hpp>

#include "rt/timeout.hpp"
#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/spawn_socket.hpp"
#include "zevo/src/socket/transports/relay/relay_transport.hpp"

namespace quorvel::node_endpoint_detail {

namespace asio = boost::asio;

// Online means connected to the home relay: other members reach us through it. Wakes on each change of the home
// relay's status instead of polling it.
asio::awaitable<bool> wait_home_relay_connected(const zevo::SocketHandle& socket,
                                                std::chrono::steady_clock::time_point deadline) {
    using zevo::relay_transport::RelayStatus;
    std::shared_ptr<zevo::relay_transport::HomeRelayWatch> home;
    if (socket.transport())
        for (const auto& r : socket.transport()->transports().relay)
            if (auto* impl = dynamic_cast<zevo::relay_transport::RelayTransportImpl*>(r.get())) home = impl->my_relay();
    if (!home) co_return false;
    auto watcher = home->watch();
    for (;;) {
        auto status = home->get();
        if (status && status->state == RelayStatus::State::Connected) co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        auto changed = co_await rt::with_timeout(deadline - now, watcher.updated());
        if (!changed || !*changed) {
            status = home->get();
            co_return status && status->state == RelayStatus::State::Connected;
        }
    }
}

}  // namespace quorvel::node_endpoint_detail
