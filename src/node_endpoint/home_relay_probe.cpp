// The socket's home relay, read where only the socket's headers are seen.

#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/spawn_socket.hpp"

namespace quorvel::node_endpoint_detail {

bool has_home_relay(const zevo::SocketHandle& socket) {
    return socket.socket() && socket.socket()->current_home_relay().has_value();
}

}  // namespace quorvel::node_endpoint_detail
