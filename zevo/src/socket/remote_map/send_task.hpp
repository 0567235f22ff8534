// One datagram fanned out to every target path at once, under one deadline counted from the task's first poll.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "rt/clock.hpp"
#include "rt/log_span.hpp"
#include "zevo/src/socket/network_path.hpp"
#include "zevo/src/socket/remote_map/messages.hpp"

namespace zevo {

// Our choice: a transport stalled for 3 s will not carry this datagram in time to matter to QUIC.
inline constexpr std::chrono::seconds DATAGRAM_SEND_DEADLINE{3};
inline constexpr std::size_t MAX_SEND_TASKS = 16;

class SendTask {
 public:
  SendTask(OwnedTransmit transmit, std::vector<NetworkPath> targets, std::shared_ptr<const DatagramSender> sender)
      : transmit_(std::move(transmit)), targets_(std::move(targets)), sender_(std::move(sender)),
        done_(targets_.size(), false) {}

  // Polls every target still pending, inside the spans current when the task was made; true once the task is done (all sent or failed, or the deadline passed).
  bool poll(quorvel::rt::Instant now, const Waker& waker);
  std::optional<quorvel::rt::Instant> deadline() const { return deadline_; }
  bool polled() const { return deadline_.has_value(); }

 private:
  OwnedTransmit transmit_;
  std::vector<NetworkPath> targets_;
  std::shared_ptr<const DatagramSender> sender_;
  std::vector<bool> done_;
  std::optional<quorvel::rt::Instant> deadline_;
  quorvel::rt::detail::SpanChain spans_ = quorvel::rt::detail::current_spans();
};

}  // namespace zevo
