// One relay server's connection: dials on demand, reconnects with back-off, pings, moves datagrams both ways,
// answers route questions and ends after a minute without outgoing traffic unless it is the home relay.
//
//   dialing --client--> connected --error--> waiting (Dial, Handshake) or dialing (Established)
//   waiting --delay--> dialing;  any --stop, closed inbox, inactivity--> ended
//
// A step machine: `step()` serves everything that is ready, in a fixed order per state, and returns when it has to
// wait; `next_deadline()` says when time alone makes something ready. Inputs wake it through the waker. Driven by a
// strand in production and by hand (with a manual clock) in tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "rt/cancel.hpp"
#include "rt/clock.hpp"
#include "rt/random.hpp"
#include "zevo-relay/src/ping_tracker.hpp"
#include "zevo/src/socket/metrics.hpp"
#include "zevo/src/socket/transports/relay/relay_conn.hpp"
#include "zevo/src/socket/transports/relay/relay_types.hpp"

namespace zevo::relay_transport {

struct ActiveRelayStart {
  RelayUrl url;
  std::shared_ptr<RelayConnector> connector;
  QueueReceiver<ActiveRelayQuery> priority_inbox;
  QueueReceiver<ActiveRelayCommand> inbox;
  QueueReceiver<RelaySendItem> send_queue;
  QueueSender<RelayRecvDatagram> recv_queue;
  quorvel::rt::CancellationToken stop;
  std::shared_ptr<SocketMetrics> metrics;
  std::shared_ptr<HomeRelayWatch> my_relay;
  std::shared_ptr<const quorvel::rt::Clock> clock;
  std::shared_ptr<quorvel::rt::Random> random;
  quorvel::rt::Instant inactive_deadline;
};

// Exponential back-off: 10 ms first, doubling up to 16 s, each wait between one and two steps.
class Backoff {
 public:
  quorvel::rt::Duration next(quorvel::rt::Random& random);
  void reset() { step_s_ = 0.0f; }

 private:
  float step_s_ = 0.0f;
};

class ActiveRelayActor {
 public:
  explicit ActiveRelayActor(ActiveRelayStart start);
  ~ActiveRelayActor();
  ActiveRelayActor(const ActiveRelayActor&) = delete;
  ActiveRelayActor& operator=(const ActiveRelayActor&) = delete;

  // Installed once, before the first step; called from any thread when an input arrives.
  void set_waker(std::function<void()> waker);
  void step();
  std::optional<quorvel::rt::Instant> next_deadline() const;
  bool ended() const { return phase_ == Phase::Ended; }
  bool home_relay() const { return home_relay_; }

 private:
  enum class Phase { Start, Dialing, Connected, Waiting, Ended };
  struct Connected;

  bool poll_once();
  bool poll_dialing();
  bool poll_connected();
  bool poll_sending();
  bool poll_waiting();
  bool serve_priority(bool connected, bool* closed);
  void begin_attempt();
  void attempt_failed(RelayAttemptError e);
  void attempt_succeeded();
  void enter_connected(std::shared_ptr<RelayConn> conn);
  // Ends the connected state: closes the sink first when `close_sink`.
  void leave_connected(std::optional<RelayRunError> error, bool close_sink);
  RelayAttemptError wrap(RelayRunError e) const;
  void start_sending(std::vector<relay::ClientToRelayMsg> msgs);
  void start_read();
  // Handles one read of the message stream; an error ends the connection.
  bool on_read(RecvOutcome outcome);
  void handle_relay_message(relay::RelayToClientMsg msg);
  void set_home_relay(bool is_home);
  void finish();
  quorvel::rt::Instant now() const { return clock_->now(); }

  RelayUrl url_;
  std::shared_ptr<RelayConnector> connector_;
  QueueReceiver<ActiveRelayQuery> priority_inbox_;
  QueueReceiver<ActiveRelayCommand> inbox_;
  QueueReceiver<RelaySendItem> send_queue_;
  QueueSender<RelayRecvDatagram> recv_queue_;
  quorvel::rt::CancellationToken stop_;
  quorvel::rt::CancellationToken::Registration stop_registration_;
  std::shared_ptr<SocketMetrics> metrics_;
  std::shared_ptr<HomeRelayWatch> my_relay_;
  std::shared_ptr<const quorvel::rt::Clock> clock_;
  std::shared_ptr<quorvel::rt::Random> random_;
  quorvel::rt::Instant inactive_deadline_;
  bool home_relay_ = false;
  std::shared_ptr<std::function<void()>> waker_ = std::make_shared<std::function<void()>>();

  Phase phase_ = Phase::Start;
  Backoff backoff_;
  // dialing
  std::unique_ptr<DialHandle> dial_;
  std::shared_ptr<ResultSlot<DialOutcome>> dial_slot_;
  quorvel::rt::Instant dial_deadline_{};
  quorvel::rt::Instant flush_tick_{};
  // waiting
  quorvel::rt::Instant retry_at_{};
  // connected
  std::unique_ptr<Connected> conn_;
};

}  // namespace zevo::relay_transport
