// The path table: statuses, pruning, answering resolve requests and merging addressing information.
#include <gtest/gtest.h>

#include "zevo/src/socket/remote_map/path_state.hpp"
#include "zevo/src/socket/remote_map/tests/remote_fakes.hpp"

namespace zevo {
namespace {
using namespace testing;
using Kind = AddrStatus::Kind;

// The tests compare instants from separate calls, so they rely on a new manual clock starting at
// the same instant each time.
quorvel::rt::Instant t0() { return quorvel::rt::ManualClock{}.now(); }

SocketAddr nth(int i) { return addr(("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)).c_str(), 7); }

struct Shape {
  int open = 0, untried = 0, unusable = 0, inactive = 0, relays = 0;
};

// Builds a table of the given shape; inactive entries are abandoned one second apart, oldest first.
void fill(RemotePathState& t, const Shape& s) {
  // Runs on through the next four loops, so no two entries share an address and overwrite each
  // other.
  int i = 0;
  for (int k = 0; k < s.open; ++k) t.path_entry(nth(i++)).status = {Kind::Open, {}};
  // Looking up an entry creates it, and a new one is untried.
  for (int k = 0; k < s.untried; ++k) t.path_entry(nth(i++));
  for (int k = 0; k < s.unusable; ++k) t.path_entry(nth(i++)).status = {Kind::Unusable, {}};
  for (int k = 0; k < s.inactive; ++k) t.path_entry(nth(i++)).status = {Kind::Inactive, t0() + std::chrono::seconds(k)};
  for (int k = 0; k < s.relays; ++k)
    t.path_entry(TransportsAddrRelay{relay_url(("https://r" + std::to_string(k) + ".example/").c_str()), remote_id()});
}

// The limit counts entries that are not relays, and 30 already reaches it. With 35 entries, 3 of
// them unusable and 12 inactive, the 3 and the 10 oldest inactive go, which leaves 22. Where
// unusable entries are all there is, 30 of 40 stay rather than an empty table; a single relay is
// enough to let all 40 go.
TEST(PathTable, PrunesUnusableAndTheTenOldestInactiveOnceThirtyNonRelayEntriesExist) {
  struct Case {
    const char* name;
    Shape shape;
    std::size_t remaining;
    int inactive_left;  // the most recently abandoned ones
    int relays_left;
  };
  const Case cases[] = {
      {"29 non-relay and relays: nothing", {.open = 10, .unusable = 10, .inactive = 9, .relays = 5}, 34, 9, 5},
      {"30 open or untried: nothing", {.open = 15, .untried = 15}, 30, 0, 0},
      {"12 inactive, 3 unusable of 35", {.open = 10, .untried = 10, .unusable = 3, .inactive = 12}, 22, 2, 0},
      {"40 unusable alone: 30 stay", {.unusable = 40}, 30, 0, 0},
      {"40 unusable and a relay: only the relay stays", {.unusable = 40, .relays = 1}, 1, 0, 1},
      {"exactly 30 with 5 inactive: the 5 go", {.open = 25, .inactive = 5}, 25, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemotePathState t(nullptr);
    fill(t, c.shape);
    t.prune_paths();
    EXPECT_EQ(t.paths().size(), c.remaining);
    int inactive = 0, relays = 0, open_or_untried = 0;
    for (const auto& [k, v] : t.paths()) {
      if (std::holds_alternative<TransportsAddrRelay>(k)) {
        // Relays are untried here and would inflate the tally below: the first row would show 15
        // instead of 10.
        ++relays;
        continue;
      }
      // For 12 inactive with 2 left the bound is t0 + 10 s, so only the entries abandoned at 10 s
      // and 11 s pass.
      if (v.status.kind == Kind::Inactive) {
        ++inactive;
        // Those that stay are the most recently abandoned.
        EXPECT_GE(v.status.since, t0() + std::chrono::seconds(c.shape.inactive - c.inactive_left));
      }
      if (v.status.kind == Kind::Open || v.status.kind == Kind::Untried) ++open_or_untried;
    }
    EXPECT_EQ(inactive, c.inactive_left);
    EXPECT_EQ(relays, c.relays_left);
    EXPECT_EQ(open_or_untried, c.shape.open + c.shape.untried);
  }
}

TEST(PathTable, StatusFollowsOpeningAndAbandoningAndCountsRemovalsOfOpenAddressesOnly) {
  struct Case {
    const char* name;
    std::optional<Kind> before;  // none: no entry
    Kind after_abandon;
    std::uint64_t removed;
  };
  const Case cases[] = {
      {"untried becomes unusable", Kind::Untried, Kind::Unusable, 0},
      {"open becomes inactive", Kind::Open, Kind::Inactive, 1},
      {"inactive stays inactive, newer", Kind::Inactive, Kind::Inactive, 0},
      {"unusable stays unusable", Kind::Unusable, Kind::Unusable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto metrics = std::make_shared<SocketMetrics>();
    RemotePathState t(metrics);
    const SocketAddr a = addr("192.0.2.1", 4000);
    t.path_entry(a).status = {*c.before, t0()};
    t.mark_path_abandoned(a, t0() + 5s);
    EXPECT_EQ(t.find(a)->status.kind, c.after_abandon);
    // The row that starts inactive at t0 must show t0 + 5 s too: abandoning again renews the time,
    // which makes the entry younger for pruning.
    if (c.after_abandon == Kind::Inactive) {
      EXPECT_EQ(t.find(a)->status.since, t0() + 5s);
    }
    EXPECT_EQ(metrics->transport_ip_paths_removed.get(), c.removed);
    // Any of them opens again.
    t.add_open_path(a, t0() + 6s);
    EXPECT_EQ(t.find(a)->status.kind, Kind::Open);
    // One in the open row as well, because its first status was written straight into the entry
    // and not by `add_open_path`.
    EXPECT_EQ(metrics->transport_ip_paths_added.get(), 1u);
  }
  RemotePathState t(nullptr);
  t.mark_path_abandoned(addr("192.0.2.1", 1), t0());  // no entry: nothing
  EXPECT_TRUE(t.empty());
}

// Two requests wait on a table without addresses. Whichever event comes first must answer both, in
// the order they were queued and with the same result.
TEST(PathTable, QueuedResolvesAreAnsweredOnceByWhatHappensFirst) {
  struct Case {
    const char* name;
    std::function<void(RemotePathState&)> event;
    std::string want;  // "ok" or the error's text
  };
  // Ending the lookup with no error given still yields this text and not "ok"; the table has no
  // address in that row.
  const std::string no_results = "All address lookup services failed or produced no results";
  const Case cases[] = {
      {"a path opens", [](RemotePathState& t) { t.add_open_path(addr("192.0.2.1", 1), t0()); }, "ok"},
      {"a merge brings the first address",
       [](RemotePathState& t) {
         t.add_addressing_info({addr("192.0.2.1", 1)}, remote_id(), AddrSource::lookup("dns"), t0());
       },
       "ok"},
      {"the lookup ends without results", [](RemotePathState& t) { t.resolve_pending_requests(std::nullopt); },
       no_results},
      {"no lookup service",
       [](RemotePathState& t) { t.resolve_pending_requests(RemoteLookupError{NoServiceConfigured{}}); },
       "No address lookup configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemotePathState t(nullptr);
    // Request number and answer. It is read right after each call, so the callbacks have to run
    // before the call returns.
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < 2; ++i)
      t.resolve_or_queue([&got, i](ResolveResult r) { got.emplace_back(i, r ? remote_lookup_error_text(*r) : "ok"); });
    // An empty merge answers nothing.
    t.add_addressing_info({}, remote_id(), AddrSource::connect_request(), t0());
    EXPECT_TRUE(got.empty());
    c.event(t);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(0, c.want));
    EXPECT_EQ(got[1], std::make_pair(1, c.want));
    EXPECT_EQ(t.pending_resolves(), 0u);
    t.resolve_pending_requests(std::nullopt);  // nothing left to answer
    EXPECT_EQ(got.size(), 2u);
  }
}

TEST(PathTable, MergesCanonicalKeysWithOneSourceTimePerSource) {
  RemotePathState t(nullptr);
  const auto other = test_id(77);
  t.add_addressing_info({addr("::ffff:192.0.2.1", 4000), addr("::192.0.2.1", 4000),
                         TransportsAddrRelay{relay_url("https://r.example/"), other}},
                        remote_id(), AddrSource::lookup("dns"), t0());
  t.add_addressing_info({addr("192.0.2.1", 4000)}, remote_id(), AddrSource::lookup("pkarr"), t0() + 1s);
  t.add_addressing_info({addr("192.0.2.1", 4000)}, remote_id(), AddrSource::lookup("dns"), t0() + 2s);
  ASSERT_EQ(t.paths().size(), 3u);
  const PathState* v4 = t.find(addr("192.0.2.1", 4000));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->status.kind, Kind::Untried);
  ASSERT_EQ(v4->sources.size(), 2u);
  // `dns` came at t0 and again at t0 + 2 s: its time is replaced and no third source is added.
  EXPECT_EQ(v4->sources[0], std::make_pair(AddrSource::lookup("dns"), t0() + 2s));
  EXPECT_EQ(v4->sources[1], std::make_pair(AddrSource::lookup("pkarr"), t0() + 1s));
  EXPECT_TRUE(t.find(addr("::192.0.2.1", 4000)));  // not IPv4-mapped: stays IPv6
  // A relay URL is keyed with the actor's own remote.
  EXPECT_TRUE(t.find(TransportsAddrRelay{relay_url("https://r.example/"), remote_id()}));
  EXPECT_FALSE(t.find(TransportsAddrRelay{relay_url("https://r.example/"), other}));
  // Scope ids make distinct keys.
  t.add_addressing_info({addr("fe80::1%1", 9), addr("fe80::1%2", 9)}, remote_id(), AddrSource::connect_request(), t0());
  // The three from before plus one for each scope id.
  EXPECT_EQ(t.paths().size(), 5u);
}

}  // namespace
}  // namespace zevo
