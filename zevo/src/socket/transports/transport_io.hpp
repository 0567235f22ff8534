// What the send and receive paths need of each kind of transport. The QUIC transport's own socket seam carries
// the datagrams; these add the per-transport results the socket routes and counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "quic/socket.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/services.hpp"

namespace zevo {

using quorvel::quic::EcnCodepoint;
using quorvel::quic::RecvBuffer;
using quorvel::quic::RecvMeta;
using quorvel::quic::Waker;

// Result of one non-blocking send on one transport.
struct SendResult {
  enum class Kind { Pending, Ok, Error };
  Kind kind = Kind::Ok;
  std::string error;  // the error's text for Kind::Error

  static SendResult pending() { return {Kind::Pending, {}}; }
  static SendResult ok() { return {Kind::Ok, {}}; }
  static SendResult failed(std::string text) { return {Kind::Error, std::move(text)}; }
};

// The source of one received buffer, as the transport that filled it saw it.
struct RecvInfo {
  TransportsAddr remote;
  std::optional<TransportsAddr> local;  // a custom transport's own address
};

// Result of one non-blocking receive on one transport into one buffer.
struct RecvResult {
  enum class Kind { Pending, Ok, Error };
  Kind kind = Kind::Pending;
  std::size_t filled = 0;  // buffers filled, for Kind::Ok
  std::string error;       // for Kind::Error

  static RecvResult pending() { return {Kind::Pending, 0, {}}; }
  static RecvResult ok(std::size_t n) { return {Kind::Ok, n, {}}; }
  static RecvResult failed(std::string text) { return {Kind::Error, 0, std::move(text)}; }
};

// Payload of a transmit that leaves through a relay: several datagrams of `segment_size` laid end to end when it
// is not 0.
struct RelayDatagrams {
  EcnCodepoint ecn = 0;
  std::uint16_t segment_size = 0;
  std::vector<std::byte> contents;
};

struct RelaySendItem {
  RelayUrl url;
  EndpointId endpoint_id;
  RelayDatagrams datagrams;
};

// What the socket actor tells a relay actor: every new report, and after a major link change two requests to check
// its relay connections against the machine's current addresses (right after the rebind, and after its result).
struct RelayActorReport {
  Report report;
};
struct RelayActorCheckConnections {
  bool after_rebind_result = false;  // false: the first check, true: the second
};
using RelayActorMessage = std::variant<RelayActorReport, RelayActorCheckConnections>;

// A relay transport as the socket's paths use it: its bounded datagram send channel, its receive queue and its
// home relay. Thread-safe.
class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // Takes the item when the send channel has room; Pending (waker registered for a free slot) when full;
  // Error "channel to actor is closed" once the relay actor has ended.
  virtual SendResult try_send(RelaySendItem item, const Waker& waker) = 0;
  // Fills the buffer with one queued datagram (stride = its segment size, when it has one); Pending registers the
  // waker; Error "connection closed" once the receive queue has closed.
  virtual RecvResult try_recv(RecvBuffer& buf, RecvInfo& info, const Waker& waker) = 0;
  // The home relay as a watchable value, absent while there is none.
  virtual quorvel::rt::Watcher<std::optional<RelayUrl>> watch_home_relay() const = 0;
  std::optional<RelayUrl> home_relay() const { return watch_home_relay().get(); }
  // Puts a message into the relay actor's inbox without waiting; a full or closed inbox drops it with a warning.
  virtual void send_to_relay_actor(RelayActorMessage msg) = 0;
};

// The sending object a custom transport makes.
class CustomSender {
 public:
  virtual ~CustomSender() = default;
  virtual bool is_valid_send_addr(const CustomAddr& dst) const = 0;
  virtual SendResult poll_send(const Waker& waker, const CustomAddr& dst, const std::optional<CustomAddr>& src,
                               std::span<const std::byte> contents, std::optional<std::uint16_t> segment_size,
                               EcnCodepoint ecn) = 0;
};

// A transport that a user of the endpoint plugs in. This program installs none; the seam is kept so the routing
// stays complete.
class CustomTransport {
 public:
  virtual ~CustomTransport() = default;
  virtual std::shared_ptr<CustomSender> create_sender() = 0;
  virtual RecvResult try_recv(RecvBuffer& buf, RecvInfo& info, const Waker& waker) = 0;
  virtual std::vector<CustomAddr> local_addrs() const = 0;
  virtual std::size_t max_transmit_segments() const = 0;
};

}  // namespace zevo
