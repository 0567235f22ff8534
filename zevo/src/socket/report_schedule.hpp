// When the socket asks for network reports: the periodic timer of 20 to 26 seconds, and the start of one run.
#pragma once

#include <chrono>
#include <variant>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "zevo/src/socket/services.hpp"

namespace zevo {

class Socket;

// Our choice: a report about every 23 s, spread so that endpoints started together do not ask in step.
inline constexpr std::chrono::seconds PERIODIC_STUN_MIN{20};
inline constexpr std::chrono::seconds PERIODIC_STUN_MAX{26};

// An interval timer with a fixed period.
struct PeriodicTimer {
  quorvel::rt::Duration period{};
  quorvel::rt::Instant next{};  // the next tick

  // Whether a tick is due at `now`; a due tick moves `next` one period on (after a late tick, one period past
  // `now`: missed ticks are not made up).
  bool take_tick(quorvel::rt::Instant now);
};

// A new timer with a period drawn uniformly from 20 s to 26 s (nanosecond resolution) from the socket's random
// source; its first tick one period from now when `delayed`, else at once. Logs the period.
PeriodicTimer schedule_periodic_stun(Socket& sock, bool delayed);

// Starts a report run for `reason` with the permit the caller took. Skipped (permit given back) when the socket is
// closing (the port mapping is then deactivated) or the relay map is empty (the report value becomes no report
// with `reason`). Otherwise counts `portmap_attempts`, asks the port mapper for a mapping and runs the report in
// its own task: a result becomes the socket's report value; when the run ends the permit is given back and one
// message goes on the socket's report-finished channel. Never waits.
void start_net_report(Socket& sock, ReportReason reason, bool have_v4, bool have_v6, ReportPermit::Held permit);

}  // namespace zevo
