// The socket's side of the transport's path layer: control packets leave on the send path, relay paths are known
// by their mapped addresses, and the bound IP sockets say which families can be sent.
#pragma once

#include <memory>

#include "quic/path_environment.hpp"

namespace zevo {

class Socket;
class Transport;

std::shared_ptr<quorvel::quic::PathEnvironment> make_path_environment(std::shared_ptr<Socket> sock,
                                                                     std::shared_ptr<Transport> transport);

}  // namespace zevo
