// Log events of the socket layer: level, target, message and named fields.
//
// Events go to the process log; a test may install a capture sink to assert on exact texts.
// Building an event's fields costs string work, so callers test `log_enabled` first (the macro does).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zevo::socket_log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the named field, or "" when absent.
  std::string field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Installs (or, with an empty function, removes) the capture sink. While one is installed every event reaches it,
// whatever the process log filter says. Any thread.
void set_capture_sink(Sink sink);

// Whether an event at this level and target would reach anyone.
bool log_enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

}  // namespace zevo::socket_log

#define ZEVO_SOCKET_LOG(level, target, ...)                                      \
  do {                                                                           \
    if (::zevo::socket_log::log_enabled(level, target))                          \
      ::zevo::socket_log::emit(level, target, __VA_ARGS__);                      \
  } while (0)
