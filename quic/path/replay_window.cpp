/*
 * Tracks seen sequence numbers in a ring of bits indexed by number modulo the window size.
 */
#include "quic/path/replay_window.hpp"

namespace quorvel::quic::path {

bool ReplayWindow::check(std::uint64_t seq) const {
  if (seq == 0) return false;
  if (seq > highest_) return true;
  if (highest_ - seq >= kReplayWindow) return false;
  return !seen_.test(seq % kReplayWindow);
}

void ReplayWindow::mark(std::uint64_t seq) {
  if (seq > highest_) {
    const std::uint64_t jump = seq - highest_;
    if (jump >= kReplayWindow) {
      seen_.reset();
    } else {
      // The skipped numbers reuse bits of numbers one window older; stale marks would make check
      // refuse them when they arrive late.
      for (std::uint64_t n = highest_ + 1; n < seq; ++n) seen_.reset(n % kReplayWindow);
    }
    highest_ = seq;
  }
  seen_.set(seq % kReplayWindow);
}

}  // namespace quorvel::quic::path
