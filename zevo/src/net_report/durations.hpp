// Texts of our logs: durations in their short form ("200ms", "1.5s", "12.345ms", "40µs", "0ns") and errors with
// their causes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zevo::net_report {

std::string short_duration(std::chrono::nanoseconds d);

// The text, then each cause after ": ".
std::string join_causes(std::string text, const std::vector<std::string>& causes);

}  // namespace zevo::net_report
