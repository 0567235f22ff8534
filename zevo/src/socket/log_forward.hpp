// Hands socket log events to the process log.
#pragma once

#include <string_view>

#include "zevo/src/socket/socket_log.hpp"

namespace zevo::socket_log {

bool forward_enabled(Level level, std::string_view target);
void forward(const Event& ev);

}  // namespace zevo::socket_log
