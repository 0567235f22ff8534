// Durations in the short form of our logs: "200ms", "1.5s", "12.345ms", "40µs", "0ns".
#pragma once

#include <chrono>
#include <string>

namespace zevo::net_report {

std::string short_duration(std::chrono::nanoseconds d);

}  // namespace zevo::net_report
