// Sliding window over the sequence numbers of one receive direction: each number is accepted once.
#pragma once

#include <bitset>
#include <cstdint>

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

class ReplayWindow {
 public:
  // Whether `seq` may be accepted: above the highest seen, or inside the window and not yet marked. 0 never is;
  // neither is a number kReplayWindow or more below the highest. Changes nothing (checked before decrypting).
  bool check(std::uint64_t seq) const;
  // Marks `seq` as seen (after it authenticated). Call only after check(seq) said yes.
  void mark(std::uint64_t seq);
  // Highest marked number, 0 before the first.
  std::uint64_t highest() const { return highest_; }

 private:
  std::uint64_t highest_ = 0;
  std::bitset<kReplayWindow> seen_;  // bit (n % kReplayWindow) for n in (highest_ - kReplayWindow, highest_]
};

}  // namespace quorvel::quic::path
