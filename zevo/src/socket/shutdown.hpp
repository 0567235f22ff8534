// How a socket's close or abort is tracked: two cancellation tokens and a closed flag.
//
//   running --close/abort--> at_close_start --drained--> at_endpoint_closed --done--> closed
#pragma once

#include <atomic>

#include "rt/cancel.hpp"

namespace zevo {

struct ShutdownState {
  quorvel::rt::CancellationToken at_close_start;      // a close or an abort has begun
  quorvel::rt::CancellationToken at_endpoint_closed;  // the QUIC endpoint has drained; parent of actor and relay tokens
  std::atomic<bool> closed{false};                     // close or abort has finished
};

}  // namespace zevo
