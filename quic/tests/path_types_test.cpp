// Print forms and texts of the path layer's values: the remote actors log them and some texts are matched exactly.
#include "quic/path/types.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::quic {
namespace {

using namespace std::chrono_literals;

// Keeps the address in the form it is given: nothing here maps plain IPv4 or unwraps mapped IPv4,
// which lets the cases below check that the two print differently. Text that does not parse makes
// make_address throw.
SocketAddr addr(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

TEST(PathTypes, EventForms) {
  // The four durations each need a different print: whole milliseconds, a fraction of a
  // millisecond, a fraction of a second and bare nanoseconds. The counters all differ, so two
  // fields printed in each other's place would show in the text.
  PathStats stats{.rtt = 300ms,
                  .latest_rtt = 1500us,
                  .min_rtt = 1250ms,
                  .rtt_var = 7ns,
                  .probes_sent = 5,
                  .replies_received = 4,
                  .probes_lost = 1,
                  .verified_udp_payload = 1350};
  struct Case {
    const char* name;
    PathEvent event;
    const char* text;
  };
  // The array's type and size are deduced, so each element has to spell out Case. For the abandon
  // reasons, the error code is printed only for ApplicationClosed and RemoteAbandoned, and there
  // even when it is 0; TimedOut and UnusableAfterNetworkChange leave it out.
  const std::array cases{
      Case{"established", Established{PathId{3}}, "Established { id: PathId(3) }"},
      Case{"app closed", Abandoned{PathId{1}, {PathAbandonReason::Kind::ApplicationClosed, 62}},
           "Abandoned { id: PathId(1), reason: ApplicationClosed { error_code: 62 } }"},
      Case{"remote abandoned", Abandoned{PathId{1}, {PathAbandonReason::Kind::RemoteAbandoned, 0}},
           "Abandoned { id: PathId(1), reason: RemoteAbandoned { error_code: 0 } }"},
      Case{"timed out", Abandoned{PathId{2}, {PathAbandonReason::Kind::TimedOut, 0}},
           "Abandoned { id: PathId(2), reason: TimedOut }"},
      Case{"network change", Abandoned{PathId{2}, {PathAbandonReason::Kind::UnusableAfterNetworkChange, 0}},
           "Abandoned { id: PathId(2), reason: UnusableAfterNetworkChange }"},
      Case{"discarded", Discarded{PathId{4}, stats},
           "Discarded { id: PathId(4), path_stats: PathStats { rtt: 300ms, latest_rtt: 1.5ms, min_rtt: 1.25s, "
           "rtt_var: 7ns, probes_sent: 5, replies_received: 4, probes_lost: 1, verified_udp_payload: 1350 } }"},
      Case{"status", RemoteStatus{PathId{1}, PathStatus::Backup}, "RemoteStatus { id: PathId(1), status: Backup }"},
      Case{"observed v4", ObservedAddr{PathId{1}, addr("192.0.2.7", 4000)},
           "ObservedAddr { id: PathId(1), addr: 192.0.2.7:4000 }"},
      Case{"observed mapped", ObservedAddr{PathId{1}, addr("::ffff:192.0.2.7", 4000)},
           "ObservedAddr { id: PathId(1), addr: [::ffff:192.0.2.7]:4000 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_form(c.event), c.text);
  }
  // Candidate events and Lagged print their value in round brackets without a field name, unlike
  // the path events above with their braces and named fields.
  EXPECT_EQ(debug_form(CandidateEvent{AddressAdded{addr("192.0.2.7", 4000)}}), "AddressAdded(192.0.2.7:4000)");
  // The scope id belongs to the address, so it is printed inside the square brackets, before the
  // port.
  EXPECT_EQ(debug_form(CandidateEvent{AddressRemoved{addr("fe80::1%7", 9)}}), "AddressRemoved([fe80::1%7]:9)");
  EXPECT_EQ(debug_form(Lagged{3}), "Lagged(3)");
}

TEST(PathTypes, ErrorTexts) {
  using OK = OpenPathError::Kind;
  using NK = NatTraversalError::Kind;
  struct Case {
    const char* name;
    // Holds the finished text, not the error, so that one table can cover several unrelated error
    // types. The last row uses this to check a debug_form() in the same way.
    std::string display;
    const char* text;
  };
  // InvalidRemoteAddress adds the address to its text, and FailedToEstablishPaths adds the text of
  // the error that caused it. The debug form of the latter nests the bare kind name instead.
  // Several types share the text "closed path", so the text alone does not tell which call failed.
  const std::array cases{
      Case{"open not negotiated", OpenPathError{OK::MultipathNotNegotiated, {}}.display(),
           "multipath not negotiated on this connection"},
      Case{"open server", OpenPathError{OK::ServerSideNotAllowed, {}}.display(), "the server side may not open paths"},
      Case{"open max", OpenPathError{OK::MaxPathIdReached, {}}.display(),
           "maximum number of concurrent paths reached"},
      Case{"open cids", OpenPathError{OK::RemoteCidsExhausted, {}}.display(), "remote connection ids exhausted"},
      Case{"open validation", OpenPathError{OK::ValidationFailed, {}}.display(), "path validation failed"},
      Case{"open invalid", OpenPathError{OK::InvalidRemoteAddress, addr("0.0.0.0", 1)}.display(),
           "invalid remote address: 0.0.0.0:1"},
      Case{"close not negotiated", ClosePathError{ClosePathError::Kind::MultipathNotNegotiated}.display(),
           "multipath not negotiated on this connection"},
      Case{"close closed", ClosePathError{ClosePathError::Kind::ClosedPath}.display(), "closed path"},
      Case{"close last", ClosePathError{ClosePathError::Kind::LastOpenPath}.display(), "last open path"},
      Case{"status closed", SetPathStatusError{SetPathStatusError::Kind::ClosedPath}.display(), "closed path"},
      Case{"closed path", ClosedPath{}.display(), "closed path"},
      Case{"nat ext", NatTraversalError{NK::ExtensionNotNegotiated, {}}.display(),
           "NAT traversal not negotiated on this connection"},
      Case{"nat side", NatTraversalError{NK::WrongConnectionSide, {}}.display(),
           "not allowed on this side of the connection"},
      Case{"nat too many", NatTraversalError{NK::TooManyAddresses, {}}.display(), "too many addresses"},
      Case{"nat not enough", NatTraversalError{NK::NotEnoughAddresses, {}}.display(), "not enough addresses"},
      Case{"nat failed", NatTraversalError{NK::FailedToEstablishPaths, OpenPathError{OK::MaxPathIdReached, {}}}.display(),
           "failed to establish paths: maximum number of concurrent paths reached"},
      Case{"nat closed", NatTraversalError{NK::Closed, {}}.display(), "connection already closed"},
      Case{"nat limit", NatTraversalError{NK::LimitReached, {}}.display(), "advertised address limit reached"},
      Case{"nat failed debug",
           NatTraversalError{NK::FailedToEstablishPaths, OpenPathError{OK::MaxPathIdReached, {}}}.debug_form(),
           "FailedToEstablishPaths { source: MaxPathIdReached }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(c.display, c.text);
  }
}

TEST(PathTypes, DurationText) {
  struct Case {
    // Nanoseconds are the finest unit used, so the coarser literals in the table convert without
    // loss.
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The unit is the largest one that gives at least 1: 999ns stays in nanoseconds and 1000ns
  // becomes 1µs. Fractions keep all their digits but no trailing zeros, so 1250ms gives 1.25s, and
  // 999999999ns gives 999.999999ms instead of being rounded up to 1s.
  const std::array cases{Case{0ns, "0ns"},          Case{999ns, "999ns"},      Case{1000ns, "1µs"},
                         Case{1500ns, "1.5µs"},     Case{300ms, "300ms"},      Case{999999999ns, "999.999999ms"},
                         Case{1s, "1s"},            Case{1250ms, "1.25s"},     Case{15s, "15s"}};
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace quorvel::quic
