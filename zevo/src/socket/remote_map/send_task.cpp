/*
 * Each poll offers one datagram to the targets that have not finished yet. A target is finished
 * once the sender reports anything but pending, and the task ends when no target is left or its
 * deadline has passed.
 */
#include "zevo/src/socket/remote_map/send_task.hpp"

#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::remote_map::remote_state";
}

bool SendTask::poll(quorvel::rt::Instant now, const Waker& waker) {
  const quorvel::rt::detail::ChainScope scope(spans_);
  if (!deadline_) deadline_ = now + DATAGRAM_SEND_DEADLINE;
  bool all_done = true;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    if (done_[i]) continue;
    const auto& c = *transmit_.contents;
    SendResult r = sender_->poll_send(waker, targets_[i], transmit_.segment_size, c, transmit_.ecn);
    if (r.kind == SendResult::Kind::Pending) {
      all_done = false;
      continue;
    }
    done_[i] = true;
    if (r.kind == SendResult::Kind::Error) {
      const std::string target = network_path_debug(targets_[i]);
      ZEVO_SOCKET_LOG(socket_log::Level::Debug, TARGET,
                      "failed to send datagram: failed to send datagram to " + target + ": " + r.error,
                      {{"target", target}});
    }
  }
  if (all_done) return true;
  // Checked after the sends, so a poll at exactly 3 s after the first one still gives each pending
  // target a last try.
  if (now >= *deadline_) {
    ZEVO_SOCKET_LOG(socket_log::Level::Debug, TARGET, "Datagram send timed out");
    return true;
  }
  return false;
}

}  // namespace zevo
