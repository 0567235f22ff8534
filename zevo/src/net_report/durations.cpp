/*
 * Builds log texts only from its arguments: a duration takes the largest unit it fills, and an
 * error takes its causes in the order given.
 */
#include "zevo/src/net_report/durations.hpp"

#include <cstdint>

namespace zevo::net_report {

std::string short_duration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  auto with_fraction = [&](std::int64_t unit, const char* suffix) {
    std::string out = sign + std::to_string(ns / unit);
    if (std::int64_t rest = ns % unit; rest != 0) {
      // For 1'050'000'000 ns the rest is 50'000'000; adding the unit gives "1050000000", dropping
      // the leading 1 leaves "050000000", and trimming gives "1.05s".
      std::string frac = std::to_string(rest + unit).substr(1);  // zero-padded to the unit's digits
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + suffix;
  };
  if (ns >= 1'000'000'000) return with_fraction(1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(1'000, "µs");
  return sign + std::to_string(ns) + "ns";
}

std::string join_causes(std::string text, const std::vector<std::string>& causes) {
  for (const auto& c : causes) text += ": " + c;
  return text;
}

}  // namespace zevo::net_report
