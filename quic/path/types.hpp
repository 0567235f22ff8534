// Values of the path layer that the connection's callers see: path ids, statuses, statistics, the events of a
// connection's paths and of its remote candidates, and the errors of the path and NAT-traversal calls.
//
// Every type prints in a diagnostic form (`debug_form`); errors also have their fixed text (`message`) and the text
// shown to users (`display`: the message followed by ": " and the source's display, when there is a source).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quic/socket.hpp"
#include "quic/tls.hpp"

namespace quorvel::quic {

// A path of one connection. Ids are allocated from 0 upwards per connection and never reused; path 0 is the first
// path. Prints "PathId(3)".
struct PathId {
  std::uint32_t value = 0;
  std::string debug_form() const;
  friend auto operator<=>(const PathId&, const PathId&) = default;
};

// Wire values of the STATUS message.
enum class PathStatus : std::uint8_t { Available = 1, Backup = 2 };
std::string_view path_status_name(PathStatus s);  // "Available", "Backup"

// Statistics of one path. Durations in nanoseconds.
struct PathStats {
  std::chrono::nanoseconds rtt{};         // smoothed RTT; before any sample: the connection's initial RTT
  std::chrono::nanoseconds latest_rtt{};  // last sample
  std::chrono::nanoseconds min_rtt{};     // smallest sample
  std::chrono::nanoseconds rtt_var{};     // mean deviation of the samples
  std::uint64_t probes_sent = 0;
  std::uint64_t replies_received = 0;
  std::uint64_t probes_lost = 0;
  std::uint32_t verified_udp_payload = 0;  // largest probe answered on this path, bytes
  // "PathStats { rtt: 300ms, latest_rtt: 300ms, min_rtt: 300ms, rtt_var: 150ms, probes_sent: 1, ... }"
  std::string debug_form() const;
  friend bool operator==(const PathStats&, const PathStats&) = default;
};

struct PathAbandonReason {
  enum class Kind { ApplicationClosed, RemoteAbandoned, TimedOut, UnusableAfterNetworkChange, ValidationFailed };
  Kind kind = Kind::TimedOut;
  std::uint64_t error_code = 0;  // for ApplicationClosed and RemoteAbandoned only; 0 otherwise
  // "ApplicationClosed { error_code: 62 }", "RemoteAbandoned { error_code: 0 }", "TimedOut", ...
  std::string debug_form() const;
  friend bool operator==(const PathAbandonReason&, const PathAbandonReason&) = default;
};

// Path events of a connection. For one id, `Established` comes first (except for path 0, which exists from the
// start) and `Discarded` follows `Abandoned` at once.
struct Established {
  PathId id;
  friend bool operator==(const Established&, const Established&) = default;
};
struct Abandoned {
  PathId id;
  PathAbandonReason reason;
  friend bool operator==(const Abandoned&, const Abandoned&) = default;
};
struct Discarded {
  PathId id;
  PathStats path_stats;  // final
  friend bool operator==(const Discarded&, const Discarded&) = default;
};
struct RemoteStatus {
  PathId id;
  PathStatus status;
  friend bool operator==(const RemoteStatus&, const RemoteStatus&) = default;
};
struct ObservedAddr {
  PathId id;
  SocketAddr addr;  // our address as the peer saw it on this path
  friend bool operator==(const ObservedAddr&, const ObservedAddr&) = default;
};
using PathEvent = std::variant<Established, Abandoned, Discarded, RemoteStatus, ObservedAddr>;

// Changes of the remote's advertised candidate addresses (canonical forms).
struct AddressAdded {
  SocketAddr addr;
  friend bool operator==(const AddressAdded&, const AddressAdded&) = default;
};
struct AddressRemoved {
  SocketAddr addr;
  friend bool operator==(const AddressRemoved&, const AddressRemoved&) = default;
};
using CandidateEvent = std::variant<AddressAdded, AddressRemoved>;

// Events a subscriber missed because its queue was full.
struct Lagged {
  std::uint64_t count = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// "Established { id: PathId(1) }", "Abandoned { id: PathId(1), reason: TimedOut }",
// "Discarded { id: PathId(1), path_stats: PathStats { .. } }", "RemoteStatus { id: PathId(1), status: Backup }",
// "ObservedAddr { id: PathId(1), addr: 192.0.2.7:4000 }".
std::string debug_form(const PathEvent& e);
// "AddressAdded(192.0.2.7:4000)", "AddressRemoved([2001:db8::1]:4000)".
std::string debug_form(const CandidateEvent& e);
std::string debug_form(const Lagged& l);  // "Lagged(3)"

// "1.2.3.4:5", "[2001:db8::1]:5", "[fe80::1%3]:5", "[::ffff:1.2.3.4]:5" (scope ids numeric).
std::string socket_addr_text(const SocketAddr& a);
// Rust-like duration text: "0ns", "999ns", "1.5µs", "300ms", "1.25s".
std::string duration_text(std::chrono::nanoseconds d);

// ---- errors ------------------------------------------------------------------------------------------------------

struct OpenPathError {
  enum class Kind {
    MultipathNotNegotiated,  // "multipath not negotiated on this connection"
    ServerSideNotAllowed,    // "the server side may not open paths"
    MaxPathIdReached,        // "maximum number of concurrent paths reached"
    RemoteCidsExhausted,     // "remote connection ids exhausted"
    ValidationFailed,        // "path validation failed"
    InvalidRemoteAddress,    // "invalid remote address: " + addr
  };
  Kind kind = Kind::MultipathNotNegotiated;
  SocketAddr addr;  // for InvalidRemoteAddress: the address as given

  std::string message() const;
  std::string display() const { return message(); }
  std::string debug_form() const;  // "MaxPathIdReached", "InvalidRemoteAddress(0.0.0.0:1)"
  friend bool operator==(const OpenPathError&, const OpenPathError&) = default;
};

struct ClosePathError {
  enum class Kind {
    MultipathNotNegotiated,  // "multipath not negotiated on this connection"
    ClosedPath,              // "closed path"
    LastOpenPath,            // "last open path"
  };
  Kind kind = Kind::ClosedPath;
  std::string message() const;
  std::string display() const { return message(); }
  std::string debug_form() const;
  friend bool operator==(const ClosePathError&, const ClosePathError&) = default;
};

struct SetPathStatusError {
  enum class Kind {
    MultipathNotNegotiated,  // "multipath not negotiated on this connection"
    ClosedPath,              // "closed path"
  };
  Kind kind = Kind::ClosedPath;
  std::string message() const;
  std::string display() const { return message(); }
  std::string debug_form() const;
  friend bool operator==(const SetPathStatusError&, const SetPathStatusError&) = default;
};

// The path is unknown or abandoned. "closed path".
struct ClosedPath {
  std::string message() const { return "closed path"; }
  std::string display() const { return message(); }
  std::string debug_form() const { return "ClosedPath"; }
  friend bool operator==(const ClosedPath&, const ClosedPath&) = default;
};

struct NatTraversalError {
  enum class Kind {
    ExtensionNotNegotiated,  // "NAT traversal not negotiated on this connection"
    WrongConnectionSide,     // "not allowed on this side of the connection"
    TooManyAddresses,        // "too many addresses"
    NotEnoughAddresses,      // "not enough addresses"
    FailedToEstablishPaths,  // "failed to establish paths" (source: why)
    Closed,                  // "connection already closed"
    LimitReached,            // "advertised address limit reached"
  };
  Kind kind = Kind::Closed;
  std::optional<OpenPathError> source;  // for FailedToEstablishPaths

  std::string message() const;
  // "failed to establish paths: maximum number of concurrent paths reached"
  std::string display() const;
  // "NotEnoughAddresses", "FailedToEstablishPaths { source: MaxPathIdReached }"
  std::string debug_form() const;
  friend bool operator==(const NatTraversalError&, const NatTraversalError&) = default;
};

}  // namespace quorvel::quic
