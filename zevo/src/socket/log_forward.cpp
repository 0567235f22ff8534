/*
 * Passes socket log events on to the process log, translating the level on the way. The enabled
 * check and the forwarding share one level mapping, so an event is tested and logged at the same
 * level.
 */
#include "zevo/src/socket/log_forward.hpp"

#include "rt/log.hpp"

namespace zevo::socket_log {

namespace {
quorvel::rt::Level to_rt(Level l) {
  switch (l) {
    case Level::Trace: return quorvel::rt::Level::Trace;
    case Level::Debug: return quorvel::rt::Level::Debug;
    case Level::Info: return quorvel::rt::Level::Info;
    case Level::Warn: return quorvel::rt::Level::Warn;
    case Level::Error: return quorvel::rt::Level::Error;
  }
  // Reached only by a value outside the five cases above, which then counts as an error.
  return quorvel::rt::Level::Error;
}
}  // namespace

bool forward_enabled(Level level, std::string_view target) { return quorvel::rt::log_enabled(to_rt(level), target); }

void forward(const Event& ev) {
  using quorvel::rt::Field;
  const auto l = to_rt(ev.level);
  const auto& f = ev.fields;
  // Does no bounds check of its own; each case below asks only for indexes its size guarantees, so
  // two fields read 0 and 1.
  auto at = [&](std::size_t i) { return Field(f[i].name, f[i].value); };
  // The process log takes its fields as a braced list; our events carry at most a handful.
  switch (f.size()) {
    case 0: quorvel::rt::log_event(l, ev.target, ev.message); break;
    case 1: quorvel::rt::log_event(l, ev.target, ev.message, {at(0)}); break;
    case 2: quorvel::rt::log_event(l, ev.target, ev.message, {at(0), at(1)}); break;
    case 3: quorvel::rt::log_event(l, ev.target, ev.message, {at(0), at(1), at(2)}); break;
    case 4: quorvel::rt::log_event(l, ev.target, ev.message, {at(0), at(1), at(2), at(3)}); break;
    default: quorvel::rt::log_event(l, ev.target, ev.message, {at(0), at(1), at(2), at(3), at(4)}); break;
  }
}

}  // namespace zevo::socket_log
