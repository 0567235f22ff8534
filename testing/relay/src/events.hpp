#pragma once

// The fixtures' machine-readable output: one line per fact on standard output, flushed at
// once, so a test that reads the pipe sees each line as it happens.

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace quorvel::testing {

inline void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// "EVENT name key=value ...".
template <class... Args>
void print_event(fmt::format_string<Args...> format, Args&&... args) {
  print_line("EVENT " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorvel::testing
