// What the socket, the relay actor and the active relay actors hand to each other, the home-relay value, the errors
// of one connection attempt and the constants of the relay connections.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/watchable.hpp"
#include "zevo-base/src/key.hpp"
#include "zevo-base/src/relay_url.hpp"
#include "zevo-relay/src/client/errors.hpp"
#include "zevo-relay/src/protos/relay.hpp"
#include "zevo/src/socket/socket_addr.hpp"
#include "zevo/src/socket/transports/relay/actor_queue.hpp"

namespace zevo::relay_transport {

using namespace std::chrono_literals;

inline constexpr auto RELAY_INACTIVE_CLEANUP_TIME = 60s;
inline constexpr auto UNDELIVERABLE_DATAGRAM_TIMEOUT = 3s;
inline constexpr auto DIAL_TIMEOUT = 10s;
inline constexpr auto PING_INTERVAL = 15s;
inline constexpr auto SEND_TIMEOUT = 15s;
inline constexpr std::size_t SEND_BATCH_LIMIT = 20;
inline constexpr auto RELAY_ACTOR_SHUTDOWN_TIMEOUT = 3s;
inline constexpr std::size_t SEND_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t RECV_QUEUE_CAPACITY = 512;
inline constexpr std::size_t ACTOR_INBOX_CAPACITY = 256;
inline constexpr std::size_t PRIORITY_INBOX_CAPACITY = 32;
inline constexpr std::size_t INBOX_CAPACITY = 64;
inline constexpr std::size_t SEND_QUEUE_CAPACITY = 64;
inline constexpr std::size_t KEY_CACHE_CAPACITY = 128;

inline constexpr const char* TARGET = "zevo::socket::transports::relay";
inline constexpr const char* ACTOR_TARGET = "zevo::socket::transports::relay::actor";

using relay::Datagrams;

struct RelayRecvDatagram {
  RelayUrl url;
  EndpointId src;
  Datagrams datagrams;
};

struct RelaySendItem {
  EndpointId remote_endpoint_id;
  RelayUrl url;
  Datagrams datagrams;
};

// Errors of one attempt. `text()` is the error's own sentence; `long_text()` adds its sources.
struct DialAttemptError {
  enum class Kind { Connect, Timeout };
  Kind kind;
  std::optional<relay::ConnectError> source;
  std::string text() const;
  std::string long_text() const;
};

struct RelayRunError {
  enum class Kind { SendTimeout, PingTimeout, LocalIpInvalid, LocalAddrMissing, StreamClosedServer, ClientStreamRead,
                    ClientStreamWrite };
  Kind kind;
  std::string source;  // the stream's error, chain form, for the two stream variants
  std::string text() const;
  std::string long_text() const;
};

struct RelayAttemptError {
  enum class Kind { Dial, Handshake, Established };
  Kind kind;
  std::variant<DialAttemptError, RelayRunError> source;
  std::string text() const;
  std::string long_text() const;
  // The relay's reason text when it refused our authentication.
  std::optional<std::string> auth_denied_reason() const;
};

struct RelayConnectionFailure {
  RelayAttemptError error;
  std::optional<std::string> auth_denied_reason;
};

struct RelayStatus {
  enum class State { Connecting, Connected, Disconnected };
  RelayUrl url;
  State state = State::Connecting;
  std::shared_ptr<const RelayConnectionFailure> last_failure;  // Disconnected only
  friend bool operator==(const RelayStatus& a, const RelayStatus& b) {
    return a.url == b.url && a.state == b.state && a.last_failure == b.last_failure;
  }
};

// The home relay: none, or the status of the relay other endpoints reach us through. Watchable.
class HomeRelayWatch {
 public:
  std::optional<RelayStatus> get() const;
  std::optional<RelayUrl> url() const;
  void set(std::optional<RelayStatus> v);
  // Writes `state` only while the home relay is `url`; otherwise the write is dropped.
  void update_status(const RelayUrl& url, RelayStatus::State state,
                     std::shared_ptr<const RelayConnectionFailure> failure = nullptr);
  quorvel::rt::Watcher<std::optional<RelayStatus>> watch() const { return inner_.watch(); }
  // The home relay's URL alone: changes with the home relay, not with its state.
  quorvel::rt::Watcher<std::optional<RelayUrl>> watch_url() const { return url_.watch(); }

 private:
  mutable std::mutex mutex_;  // orders read-then-set of update_status against set
  quorvel::rt::Watchable<std::optional<RelayStatus>> inner_{std::nullopt};
  quorvel::rt::Watchable<std::optional<RelayUrl>> url_{std::nullopt};
};

// Messages to an active relay actor.
struct SetHome {
  bool is_home;
};
struct CheckLocalAddrs {
  std::vector<IpAddr> addrs;
};
using ActiveRelayCommand = std::variant<SetHome, CheckLocalAddrs>;

struct HasRoute {
  EndpointId endpoint_id;
  std::function<void(bool)> reply;  // called at most once; dropping it unanswered counts as no route
};
using ActiveRelayQuery = HasRoute;

struct ActiveRelayHandle {
  QueueSender<ActiveRelayQuery> priority_inbox;
  QueueSender<ActiveRelayCommand> inbox;
  QueueSender<RelaySendItem> send_queue;
};

// "10ms", "1.5s", "60s".
std::string short_duration(std::chrono::nanoseconds d);

}  // namespace zevo::relay_transport
