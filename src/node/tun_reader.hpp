#pragma once
// The adapter's side of a running node: the device handle and the reader
// thread that routes every packet local programs send.

#include "src/node/link.hpp"

#include "src/tun/tun.hpp"

#include <memory>

namespace quorvel {

class MeshNode;

// The node's device over the real adapter. A packet written through it is
// followed by a look into the adapter's receive queue, when the reader thread
// is not at it, so that what the system answers at once leaves at once.
std::shared_ptr<PacketDevice> make_packet_device(const tun::Tun& tun);

// Starts the "quorvel-tun" thread on `tun`, reading through `device` (made by
// make_packet_device for this `tun`). It drains the receive queue, routes
// each packet through the node (held weakly) and ends on the quit event. An
// adapter failure ends it too, logged at error level and shown in the node's
// status.
void start_tun_reader(tun::Tun& tun, const std::shared_ptr<PacketDevice>& device, std::weak_ptr<MeshNode> node);

}  // namespace quorvel
