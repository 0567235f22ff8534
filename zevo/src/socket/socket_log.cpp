/*
 * Passes each log event to the capture sink, when one is installed, and to the process log, when
 * that accepts its level and target. `has_sink` mirrors `sink`, so without a sink an event costs
 * an atomic read and no lock.
 */
#include "zevo/src/socket/socket_log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "zevo/src/socket/log_forward.hpp"

namespace zevo::socket_log {

namespace {
std::mutex sink_mutex;  // guards `sink`
std::shared_ptr<Sink> sink;
std::atomic<bool> has_sink{false};
}  // namespace

std::string Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return {};
}

void set_capture_sink(Sink s) {
  std::lock_guard lock(sink_mutex);
  if (s) {
    sink = std::make_shared<Sink>(std::move(s));
    has_sink = true;
  } else {
    sink.reset();
    has_sink = false;
  }
}

bool log_enabled(Level level, std::string_view target) {
  return has_sink.load(std::memory_order_relaxed) || forward_enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  Event ev{level, std::string(target), std::move(message), std::move(fields)};
  if (has_sink.load(std::memory_order_relaxed)) {
    std::shared_ptr<Sink> s;
    {
      // Copied under the lock and called outside it: the sink may itself log or replace the sink
      // without a deadlock, and the copy keeps it alive meanwhile.
      std::lock_guard lock(sink_mutex);
      s = sink;
    }
    if (s) (*s)(ev);
  }
  if (forward_enabled(level, target)) forward(ev);
}

}  // namespace zevo::socket_log
