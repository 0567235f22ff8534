// Candidate exchange: version steps, the retransmission schedule until acknowledged, and the receiver's diffs.
#include "quic/path/candidate_sync.hpp"

#include <gtest/gtest.h>

#include "path_test_support.hpp"

namespace quorvel::quic::path {
namespace {

using namespace testing;

// Drives one CandidateSync by hand, as sender in the first two tests and as receiver in the last.
// Local changes raise a version and make a send due; on_timeout then puts the message into an
// Actions list, which the tests filter by type. An acknowledgement of the current version clears
// the deadline. Incoming sets are compared with the last one applied and turned into add and
// remove events plus an acknowledgement. The three addresses ascend, so expected sets and events
// can be written in sorted order.
const SocketAddr A = addr("192.0.2.1", 1000);
const SocketAddr B = addr("192.0.2.2", 1000);
const SocketAddr C = addr("192.0.2.3", 1000);

// Keeps the candidate sets in sending order and skips other carrier messages, such as
// acknowledgements.
std::vector<CandidatesMsg> sent_sets(const Actions& out) {
  std::vector<CandidatesMsg> v;
  for (const auto& s : only<SendOnCarrier>(out))
    if (auto* m = std::get_if<CandidatesMsg>(&s.msg)) v.push_back(*m);
  return v;
}

TEST(PathCandidateSync, WantedSetOverAdvertisedSet) {
  CandidateSync sync;
  sync.activate(kT0);
  ASSERT_TRUE(sync.add_local(kT0, B));
  ASSERT_TRUE(sync.add_local(kT0, C));
  EXPECT_EQ(sync.local_version(), 2u);
  // The actor makes {A, B} out of {B, C}: one version step per call, the whole set on the wire.
  ASSERT_TRUE(sync.add_local(kT0 + 1s, A));
  sync.remove_local(kT0 + 1s, C);
  // Adding A makes version 3 and removing C makes version 4.
  EXPECT_EQ(sync.local_version(), 4u);
  // Present / absent addresses change nothing.
  ASSERT_TRUE(sync.add_local(kT0 + 1s, addr("::ffff:192.0.2.1", 1000)));
  sync.remove_local(kT0 + 1s, C);
  EXPECT_EQ(sync.local_version(), 4u);
  Actions out;
  sync.on_timeout(kT0 + 1s, out);
  // Four changes lead to a single message, since only the latest state is sent: version 4 with the
  // sorted set, not the steps between.
  EXPECT_EQ(sent_sets(out), (std::vector<CandidatesMsg>{{4, {A, B}}}));
}

TEST(PathCandidateSync, RetransmitsUntilAcknowledged) {
  CandidateSync sync;
  ASSERT_TRUE(sync.add_local(kT0, A));  // before activation: nothing scheduled
  EXPECT_FALSE(sync.next_deadline());
  sync.activate(kT0);
  std::vector<Duration> times;
  run_until(sync, kT0, kT0 + 30s, [&](Instant t, const Actions& a) {
    for (const auto& m : sent_sets(a)) {
      times.push_back(t - kT0);
      EXPECT_EQ(m.version, 1u);
    }
  });
  // The gaps are 250, 250, 500, 1000 and 2000 ms, then a steady 8 s. The next send would fall at
  // 36 s, past the end of the run.
  EXPECT_EQ(times, (std::vector<Duration>{0ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms, 12s, 20s, 28s}));
  // An older ACK does not stop a newer version; a newer change restarts the schedule.
  ASSERT_TRUE(sync.add_local(kT0 + 30s, B));
  sync.handle_ack(CandidatesAck{1});
  // Version 2 is current, so the acknowledgement of 1 leaves its first send due at once.
  EXPECT_EQ(sync.next_deadline(), kT0 + 30s);
  Actions out;
  sync.on_timeout(kT0 + 30s, out);
  EXPECT_EQ(sent_sets(out), (std::vector<CandidatesMsg>{{2, {A, B}}}));
  // The gap is back to 250 ms instead of the 8 s that version 1 had reached.
  EXPECT_EQ(sync.next_deadline(), kT0 + 30250ms);
  sync.handle_ack(CandidatesAck{2});
  EXPECT_FALSE(sync.next_deadline());
  // The limit: 32 advertised addresses.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(sync.add_local(kT0, addr(("10.0.0." + std::to_string(i + 1)).c_str(), 1)));
  // A and B plus the 30 addresses just added make 32, so this one would be the 33rd.
  EXPECT_EQ(sync.add_local(kT0, addr("10.0.1.1", 1)),
            std::unexpected(NatTraversalError{NatTraversalError::Kind::LimitReached, {}}));
  EXPECT_TRUE(sync.add_local(kT0, A)) << "a present address is still fine at the limit";
}

TEST(PathCandidateSync, ReceiverDiffsAndAcks) {
  CandidateSync sync;
  struct Step {
    const char* name;
    CandidatesMsg msg;
    std::vector<std::string> events;
    std::uint32_t ack;
  };
  // The steps run in order on one object, and each expects the state left by the one before.
  // Additions are listed before removals, each in address order. "Same version again" carries a
  // different set on purpose: the version alone decides, so {A} is not applied.
  const std::vector<Step> steps{
      {"first set", {3, {B, A}}, {"AddressAdded(192.0.2.1:1000)", "AddressAdded(192.0.2.2:1000)"}, 3},
      {"newer set", {5, {C, B}}, {"AddressAdded(192.0.2.3:1000)", "AddressRemoved(192.0.2.1:1000)"}, 5},
      {"old version: ACK only", {4, {A}}, {}, 5},
      {"same version again", {5, {A}}, {}, 5},
      {"emptied", {6, {}}, {"AddressRemoved(192.0.2.2:1000)", "AddressRemoved(192.0.2.3:1000)"}, 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Actions out;
    sync.handle_candidates(kT0, s.msg, out);
    std::vector<std::string> events;
    for (const auto& e : only<EmitCandidate>(out)) events.push_back(debug_form(e.event));
    EXPECT_EQ(events, s.events);
    const auto acks = only<SendOnCarrier>(out);
    // Stale and repeated sets are acknowledged too, with the highest version applied. Without
    // that, a sender whose acknowledgement was lost would keep retransmitting.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(std::get<CandidatesAck>(acks[0].msg).version, s.ack);
  }
  EXPECT_TRUE(sync.remote().empty());
}

}  // namespace
}  // namespace quorvel::quic::path
