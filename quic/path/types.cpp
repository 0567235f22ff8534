/*
 * Turns the path layer's values into text: ids, durations, socket addresses, statistics, events
 * and errors. Larger forms are built from smaller ones, so a Discarded event prints its PathStats,
 * which in turn prints its times through duration_text. Event variants go through std::visit with
 * one lambda per alternative, and the switches over enums end in a fallback text for values they
 * do not name. Errors have a fixed sentence from message and a constructor-like form from
 * debug_form; NatTraversalError also adds its source to both display and debug_form. No state is
 * kept between calls, so they can come in any order.
 */
#include "quic/path/types.hpp"

#include <fmt/format.h>

namespace quorvel::quic {

namespace {

// Inherits the call operators of the given lambdas and merges them into one overload set, from
// which std::visit picks the one that takes the active alternative. An alternative without a
// matching lambda fails to compile, so a new event type cannot be forgotten here.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Whole units plus a fraction with trailing zeros trimmed, as "1.25s".
std::string with_fraction(std::int64_t whole, std::int64_t frac, int digits, std::string_view unit) {
  // Without this case 300 and 0 with "ms" would lose every fraction digit below and print "300.ms"
  // instead of "300ms".
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  // Zeros are added on the left up to `digits` places before any are trimmed on the right. For
  // 1'050'000'000 ns the fraction 50'000'000 becomes "050000000", then "05", giving "1.05s";
  // without the padding it would read "1.5s".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::string PathId::debug_form() const { return fmt::format("PathId({})", value); }

std::string_view path_status_name(PathStatus s) {
  switch (s) {
    case PathStatus::Available:
      return "Available";
    case PathStatus::Backup:
      return "Backup";
  }
  // Reached only by a value that is no enumerator, such as one cast from a number.
  return "Unknown";
}

std::string duration_text(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  // The sign is written once and the positive value takes the normal route, so -1'500'000 ns gives
  // "-1.5ms".
  if (ns < 0) return "-" + duration_text(-d);
  // Units are tried from the largest down, so the whole part is at least 1. For 1'500 ns the
  // microsecond line passes 1, 500 and 3 digits, giving "1.5µs". The digit count must equal the
  // zeros of the divisor, or the fraction shifts. Nothing is rounded up: 999'999 ns prints as
  // "999.999µs".
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string socket_addr_text(const SocketAddr& a) {
  const IpAddr ip = a.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_v4().to_string(), a.port());
  auto v6 = ip.to_v6();
  // The scope is saved, then cleared on the local copy, because Boost's to_string would append it
  // itself, possibly as an interface name. Adding it by hand keeps it numeric.
  const unsigned long scope = v6.scope_id();
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, a.port());
  // A v4-mapped address is still v6 here and keeps its brackets, unlike in wire_form, which turns
  // it into plain v4.
  return fmt::format("[{}]:{}", v6.to_string(), a.port());
}

std::string PathStats::debug_form() const {
  // Doubled braces are fmt's escape for literal ones. The placeholders are filled in argument
  // order, so a new field needs the same position in both lists.
  return fmt::format(
      "PathStats {{ rtt: {}, latest_rtt: {}, min_rtt: {}, rtt_var: {}, probes_sent: {}, replies_received: {}, "
      "probes_lost: {}, verified_udp_payload: {} }}",
      duration_text(rtt), duration_text(latest_rtt), duration_text(min_rtt), duration_text(rtt_var), probes_sent,
      replies_received, probes_lost, verified_udp_payload);
}

std::string PathAbandonReason::debug_form() const {
  // A code set under a kind that does not print it stays invisible here but still counts in
  // operator==.
  switch (kind) {
    case Kind::ApplicationClosed:
      return fmt::format("ApplicationClosed {{ error_code: {} }}", error_code);
    case Kind::RemoteAbandoned:
      return fmt::format("RemoteAbandoned {{ error_code: {} }}", error_code);
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::UnusableAfterNetworkChange:
      return "UnusableAfterNetworkChange";
    case Kind::ValidationFailed:
      return "ValidationFailed";
  }
  return "Unknown";
}

std::string debug_form(const PathEvent& e) {
  return std::visit(
      Overload{
          [](const Established& v) { return fmt::format("Established {{ id: {} }}", v.id.debug_form()); },
          [](const Abandoned& v) {
            return fmt::format("Abandoned {{ id: {}, reason: {} }}", v.id.debug_form(), v.reason.debug_form());
          },
          [](const Discarded& v) {
            return fmt::format("Discarded {{ id: {}, path_stats: {} }}", v.id.debug_form(), v.path_stats.debug_form());
          },
          [](const RemoteStatus& v) {
            return fmt::format("RemoteStatus {{ id: {}, status: {} }}", v.id.debug_form(), path_status_name(v.status));
          },
          [](const ObservedAddr& v) {
            return fmt::format("ObservedAddr {{ id: {}, addr: {} }}", v.id.debug_form(), socket_addr_text(v.addr));
          },
      },
      e);
}

std::string debug_form(const CandidateEvent& e) {
  return std::visit(Overload{
                        [](const AddressAdded& v) { return fmt::format("AddressAdded({})", socket_addr_text(v.addr)); },
                        [](const AddressRemoved& v) {
                          return fmt::format("AddressRemoved({})", socket_addr_text(v.addr));
                        },
                    },
                    e);
}

std::string debug_form(const Lagged& l) { return fmt::format("Lagged({})", l.count); }

namespace {
// Shared by the message functions of several errors. ClosedPath::message in the header spells out
// "closed path" itself, so a change of that text has to be made there too.
constexpr std::string_view kNotNegotiated = "multipath not negotiated on this connection";
constexpr std::string_view kClosedPath = "closed path";
}  // namespace

std::string OpenPathError::message() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated:
      return std::string(kNotNegotiated);
    case Kind::ServerSideNotAllowed:
      return "the server side may not open paths";
    case Kind::MaxPathIdReached:
      return "maximum number of concurrent paths reached";
    case Kind::RemoteCidsExhausted:
      return "remote connection ids exhausted";
    case Kind::ValidationFailed:
      return "path validation failed";
    case Kind::InvalidRemoteAddress:
      return "invalid remote address: " + socket_addr_text(addr);
  }
  return "open path failed";
}

std::string OpenPathError::debug_form() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated:
      return "MultipathNotNegotiated";
    case Kind::ServerSideNotAllowed:
      return "ServerSideNotAllowed";
    case Kind::MaxPathIdReached:
      return "MaxPathIdReached";
    case Kind::RemoteCidsExhausted:
      return "RemoteCidsExhausted";
    case Kind::ValidationFailed:
      return "ValidationFailed";
    case Kind::InvalidRemoteAddress:
      return fmt::format("InvalidRemoteAddress({})", socket_addr_text(addr));
  }
  return "Unknown";
}

std::string ClosePathError::message() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated:
      return std::string(kNotNegotiated);
    case Kind::ClosedPath:
      return std::string(kClosedPath);
    case Kind::LastOpenPath:
      return "last open path";
  }
  return "close path failed";
}

std::string ClosePathError::debug_form() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated:
      return "MultipathNotNegotiated";
    case Kind::ClosedPath:
      return "ClosedPath";
    case Kind::LastOpenPath:
      return "LastOpenPath";
  }
  return "Unknown";
}

std::string SetPathStatusError::message() const {
  switch (kind) {
    case Kind::MultipathNotNegotiated:
      return std::string(kNotNegotiated);
    case Kind::ClosedPath:
      return std::string(kClosedPath);
  }
  return "set path status failed";
}

std::string SetPathStatusError::debug_form() const {
  // Whatever is not MultipathNotNegotiated prints as "ClosedPath", so a third kind would need its
  // own branch here.
  return kind == Kind::MultipathNotNegotiated ? "MultipathNotNegotiated" : "ClosedPath";
}

std::string NatTraversalError::message() const {
  switch (kind) {
    case Kind::ExtensionNotNegotiated:
      return "NAT traversal not negotiated on this connection";
    case Kind::WrongConnectionSide:
      return "not allowed on this side of the connection";
    case Kind::TooManyAddresses:
      return "too many addresses";
    case Kind::NotEnoughAddresses:
      return "not enough addresses";
    case Kind::FailedToEstablishPaths:
      return "failed to establish paths";
    case Kind::Closed:
      return "connection already closed";
    case Kind::LimitReached:
      return "advertised address limit reached";
  }
  return "NAT traversal failed";
}

std::string NatTraversalError::display() const {
  // Decided by the presence of a source, not by the kind, so a source set under another kind is
  // appended too.
  if (source) return message() + ": " + source->display();
  return message();
}

std::string NatTraversalError::debug_form() const {
  switch (kind) {
    case Kind::ExtensionNotNegotiated:
      return "ExtensionNotNegotiated";
    case Kind::WrongConnectionSide:
      return "WrongConnectionSide";
    case Kind::TooManyAddresses:
      return "TooManyAddresses";
    case Kind::NotEnoughAddresses:
      return "NotEnoughAddresses";
    case Kind::FailedToEstablishPaths:
      // Here the kind decides, and a missing source is printed as "None".
      return fmt::format("FailedToEstablishPaths {{ source: {} }}", source ? source->debug_form() : "None");
    case Kind::Closed:
      return "Closed";
    case Kind::LimitReached:
      return "LimitReached";
  }
  return "Unknown";
}

}  // namespace quorvel::quic
