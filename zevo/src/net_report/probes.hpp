// The records the pieces of a report run hand to one another: interface details, probe protocols, planned
// probes, probe results and the outcome of one report generator task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zevo-base/src/relay_url.hpp"
#include "zevo-relay/src/relay_map.hpp"
#include "zevo/src/net_report/qad.hpp"

namespace zevo::net_report {

struct IfStateDetails {
  bool have_v4 = false;
  bool have_v6 = false;
  // "IfStateDetails { have_v4: true, have_v6: false }"
  std::string debug() const;
};

enum class ProbeProto : std::uint8_t { Https = 0, QadIpv4 = 1, QadIpv6 = 2 };
const char* probe_proto_name(ProbeProto p);

struct HttpsProbeReport {
  RelayUrl relay;
  Nanos latency{0};
  std::string debug() const;
  friend bool operator==(const HttpsProbeReport&, const HttpsProbeReport&) = default;
};

// One probe result. `proto` says which kind; QadIpv4 and QadIpv6 carry a QadProbeReport, Https an
// HttpsProbeReport. The family of a QAD kind is the probe's, not necessarily that of the observed address.
struct ProbeReport {
  ProbeProto proto;
  std::variant<QadProbeReport, HttpsProbeReport> data;

  static ProbeReport qad_v4(QadProbeReport r) { return {ProbeProto::QadIpv4, std::move(r)}; }
  static ProbeReport qad_v6(QadProbeReport r) { return {ProbeProto::QadIpv6, std::move(r)}; }
  static ProbeReport https(HttpsProbeReport r) { return {ProbeProto::Https, std::move(r)}; }
  const RelayUrl& relay() const;
  Nanos latency() const;
  std::string debug() const;
};

// The error of one HTTPS probe task: ProbeFailure with the probe's own error (its text chain), or Timeout.
struct ProbesError {
  enum class Kind { ProbeFailure, Timeout };
  Kind kind;
  std::vector<std::string> chain;  // ProbeFailure: the probe error's text, then its causes
  std::string message() const { return kind == Kind::Timeout ? "Probe timed out" : "Probe failed"; }
  std::string debug() const;
};

// What each report generator task yields and the generator forwards to the run.
struct ProbeFinished {
  struct Regular {
    std::variant<ProbeReport, ProbesError> outcome;
  };
  struct CaptivePortal {
    std::optional<bool> portal;
  };
  std::variant<Regular, CaptivePortal> value;
  std::string debug() const;
};

struct Probe {
  Nanos delay{0};
  std::shared_ptr<const relay::RelayConfig> relay;
};

enum class UpdateReason : std::uint8_t {
  None = 0,
  Periodic = 1,
  PortmapUpdated = 2,
  LinkChangeMajor = 3,
  LinkChangeMinor = 4,
  RelayMapChange = 5,
};
const char* update_reason_name(UpdateReason r);
inline bool forces_full(UpdateReason r) { return r == UpdateReason::LinkChangeMajor || r == UpdateReason::RelayMapChange; }

}  // namespace zevo::net_report
