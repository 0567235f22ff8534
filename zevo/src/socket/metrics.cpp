/*
 * Prints the counters by expanding the same list macro that declares them, so the text follows the
 * list's order and picks up new names.
 */
#include "zevo/src/socket/metrics.hpp"

namespace zevo {

std::string SocketMetrics::debug_form() const {
  std::string s = "Metrics {";
  const char* sep = " ";
#define ZEVO_PRINT_COUNTER(name)                              \
  s += sep;                                                   \
  s += #name ": " + std::to_string(name.get());               \
  sep = ", ";
  ZEVO_SOCKET_METRICS(ZEVO_PRINT_COUNTER)
#undef ZEVO_PRINT_COUNTER
  return s + " }";
}

}  // namespace zevo
