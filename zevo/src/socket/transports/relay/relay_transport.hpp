// The socket's relay transport: the datagram send channel into the relay actor, the receive queue from the active
// relay actors (handed to the QUIC transport a receive buffer at a time) and the home relay.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "zevo-relay/src/client/client.hpp"
#include "zevo/src/socket/services.hpp"
#include "zevo/src/socket/transports/relay/relay_actor.hpp"
#include "zevo/src/socket/transports/relay/step_driver.hpp"
#include "zevo/src/socket/transports/transport_io.hpp"

namespace zevo::relay_transport {

struct RelayTransportSettings {
  SecretKey secret_key;
  std::shared_ptr<SocketMetrics> metrics;
  std::shared_ptr<zevo::RelayMap> relay_map;
  // Trust anchors for relays; none: the system's.
  std::optional<relay::TlsClientConfig> tls;
  std::optional<boost::urls::url> proxy_url;
  std::shared_ptr<relay::HostResolver> resolver;
  std::shared_ptr<std::atomic<bool>> ipv6_reported;
  std::function<std::vector<IpAddr>()> local_addrs;
  // Seams for tests: the connector of a URL, and the spawner of active relay actors. Empty: the relay client, and
  // a strand per actor.
  std::function<std::shared_ptr<RelayConnector>(const RelayUrl&)> connector_for;
};

// A private copy of PEM trust anchors on disk (the relay client reads a file); removed with its last holder.
std::shared_ptr<const std::string> write_trust_file(const std::string& pem);

// The relay client behind the connection seam.
std::shared_ptr<RelayConnector> client_connector(boost::asio::any_io_executor ex, relay::RelayClientBuilder builder);

// Splits a received batch into the receive buffer: the buffer takes as many whole segments as fit.
struct RecvPart {
  enum class Kind { Deliver, SegmentTooLarge, BufferTooSmall };
  Kind kind = Kind::Deliver;
  relay::Bytes part;
  std::optional<std::uint16_t> stride;
};
RecvPart take_part(RelayRecvDatagram& item, std::size_t buffer_len, bool* item_done);

class RelayTransportImpl final : public zevo::RelayTransport {
 public:
  // `keep_alive` is held as long as the transport (the trust file its connections read).
  RelayTransportImpl(boost::asio::any_io_executor ex, RelayTransportSettings settings,
                     quorvel::rt::CancellationToken shutdown, std::shared_ptr<const void> keep_alive = nullptr);
  ~RelayTransportImpl() override;

  SendResult try_send(zevo::RelaySendItem item, const Waker& waker) override;
  RecvResult try_recv(RecvBuffer& buf, RecvInfo& info, const Waker& waker) override;
  quorvel::rt::Watcher<std::optional<RelayUrl>> watch_home_relay() const override { return my_relay_->watch_url(); }
  // A report's preferred relay, and the two checks after a major link change.
  void send_to_relay_actor(zevo::RelayActorMessage msg) override;

  // Never waits: a full or closed inbox drops the message with a warning.
  void send_to_relay_actor(RelayActorMessage msg);
  const std::shared_ptr<HomeRelayWatch>& my_relay() const { return my_relay_; }

 private:
  std::shared_ptr<HomeRelayWatch> my_relay_ = std::make_shared<HomeRelayWatch>();
  QueueSender<RelaySendItem> send_channel_;
  QueueSender<RelayActorMessage> actor_sender_;
  std::mutex recv_mutex_;  // guards the receive side below
  QueueReceiver<RelayRecvDatagram> recv_queue_;
  std::optional<RelayRecvDatagram> pending_item_;
  std::shared_ptr<StepDriver> actor_driver_;
  quorvel::rt::CancellationToken cancel_;
  std::shared_ptr<const void> keep_alive_;
};

}  // namespace zevo::relay_transport
