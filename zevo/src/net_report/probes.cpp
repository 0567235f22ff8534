/*
 * Turns the records of a report run into log text and reads the fields that both kinds of probe
 * result share. The texts nest as the records do: a finished probe wraps the text of its report or
 * error, and a report wraps that of its measurement.
 */
#include "zevo/src/net_report/probes.hpp"

#include "zevo/src/net_report/durations.hpp"

namespace zevo::net_report {
namespace {
const char* yes_no(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string IfStateDetails::debug() const {
  return std::string("IfStateDetails { have_v4: ") + yes_no(have_v4) + ", have_v6: " + yes_no(have_v6) + " }";
}

const char* probe_proto_name(ProbeProto p) {
  switch (p) {
    case ProbeProto::Https: return "Https";
    case ProbeProto::QadIpv4: return "QadIpv4";
    case ProbeProto::QadIpv6: return "QadIpv6";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

std::string HttpsProbeReport::debug() const {
  return "HttpsProbeReport { relay: " + relay.debug() + ", latency: " + short_duration(latency) + " }";
}

const RelayUrl& ProbeReport::relay() const {
  // The spelled-out return type keeps this a reference into the held alternative instead of a
  // copy, so it is valid only while this report lives and its data is not replaced. Each
  // alternative needs a relay member.
  return std::visit([](const auto& r) -> const RelayUrl& { return r.relay; }, data);
}

Nanos ProbeReport::latency() const {
  return std::visit([](const auto& r) { return r.latency; }, data);
}

std::string ProbeReport::debug() const {
  return std::string(probe_proto_name(proto)) + "(" + std::visit([](const auto& r) { return r.debug(); }, data) + ")";
}

std::string ProbesError::debug() const {
  if (kind == Kind::Timeout) return "Timeout";
  // Guards front() and begin() + 1 below. A chain of "a", "b", "c" gives "ProbeFailure(a: b: c)".
  if (chain.empty()) return "ProbeFailure()";
  return "ProbeFailure(" + join_causes(chain.front(), {chain.begin() + 1, chain.end()}) + ")";
}

std::string ProbeFinished::debug() const {
  if (const auto* r = std::get_if<Regular>(&value)) {
    if (const auto* p = std::get_if<ProbeReport>(&r->outcome)) return "Regular(Ok(" + p->debug() + "))";
    return "Regular(Err(" + std::get<ProbesError>(r->outcome).debug() + "))";
  }
  const auto& c = std::get<CaptivePortal>(value);
  // Keeps three outcomes apart: a portal was found, none was found, or the check gave no answer.
  return std::string("CaptivePortal(") + (c.portal ? (*c.portal ? "Some(true)" : "Some(false)") : "None") + ")";
}

const char* update_reason_name(UpdateReason r) {
  switch (r) {
    case UpdateReason::None: return "None";
    case UpdateReason::Periodic: return "Periodic";
    case UpdateReason::PortmapUpdated: return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor: return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor: return "LinkChangeMinor";
    case UpdateReason::RelayMapChange: return "RelayMapChange";
  }
  return "?";
}

}  // namespace zevo::net_report
