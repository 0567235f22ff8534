// Waiting for a default route before a link change is handed on to the connections.
//
//   disarmed --link change, no route--> armed (deadline now + 100 ms)
//   armed --deadline, no route, < 5 s since armed--> armed (interval doubled, at most 1 s)
//   armed --deadline with a route, or >= 5 s since armed--> disarmed, hand on
//   any --link change with a route--> disarmed, hand on
//
// While armed, later link changes only add to the major flag that is handed on; the deadline stays.
#pragma once

#include <chrono>
#include <optional>

#include "rt/clock.hpp"

namespace zevo {

class NoRouteRetry {
 public:
  // Our choice: a route usually comes within a second of the link; after 5 s the change is handed on anyway, so
  // the connections never wait on a machine that has no default route at all.
  static constexpr std::chrono::milliseconds FIRST_INTERVAL{100};
  static constexpr std::chrono::milliseconds MAX_INTERVAL{1000};
  static constexpr std::chrono::seconds GIVE_UP_AFTER{5};

  struct Step {
    enum class Kind { Nothing, HandOn, Retry } kind = Kind::Nothing;
    bool is_major = false;               // HandOn: the flag to hand on
    quorvel::rt::Duration interval{};    // Retry: the interval that just ended
    quorvel::rt::Duration elapsed{};     // Retry: time since the retry was armed
  };

  // A link change. HandOn when there is a route (the retry is disarmed), else Nothing (armed, or still armed).
  Step on_link_change(quorvel::rt::Instant now, bool is_major, bool has_route);
  // The deadline was reached: HandOn, Retry (the next deadline is set) or Nothing (disarmed).
  Step on_deadline(quorvel::rt::Instant now, bool has_route);

  std::optional<quorvel::rt::Instant> deadline() const { return deadline_; }

 private:
  std::optional<quorvel::rt::Instant> deadline_;  // absent: disarmed
  quorvel::rt::Duration interval_{};
  quorvel::rt::Instant start_{};
  bool pending_major_ = false;
};

}  // namespace zevo
