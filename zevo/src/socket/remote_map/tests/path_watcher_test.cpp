// What a connection's holders read of its paths.
#include <gtest/gtest.h>

#include "zevo/src/socket/remote_map/tests/remote_fakes.hpp"

namespace zevo {
namespace {
using namespace testing;

// The time is cut to whole milliseconds and held at the largest 32-bit value: 12.7 ms gives 12,
// 999,999 ns gives 0, and 2^32 ms gives 4,294,967,295 where a plain narrowing would wrap to 0.
TEST(PathWatcher, SelectedPathInfoRoundsDownSaturatesAndTellsRelaysApart) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds rtt;
    bool relay;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {"12.7 ms direct", 12'700'000ns, false, 12},
      {"just under 1 ms", 999'999ns, false, 0},
      {"relay", 40ms, true, 40},
      {"u32 max ms exactly", std::chrono::milliseconds(4'294'967'295LL), false, 4'294'967'295u},
      {"2^32 ms saturates", std::chrono::milliseconds(4'294'967'296LL), false, 4'294'967'295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<FakeConnection>(1, true);
    const SocketAddr a = addr("192.0.2.1", 1);
    // The connection gets the IP address even in the relay row, so `is_relay` has to follow what
    // the watcher is told.
    conn->add_path(3, a);
    conn->set_rtt(3, c.rtt);
    PathWatcher w;
    const TransportsAddr remote =
        c.relay ? TransportsAddr{TransportsAddrRelay{relay_url("https://r.example/"), remote_id()}} : TransportsAddr{a};
    w.add_path(PathData{remote, std::nullopt, conn, 3});
    EXPECT_EQ(w.selected_path_info(), std::nullopt);  // nothing selected yet
    w.set_selected(c.relay ? NetworkPath{NetworkPathRelay{relay_url("https://r.example/"), remote_id()}}
                           : NetworkPath{NetworkPathIp{a, std::nullopt}});
    auto info = w.selected_path_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->rtt_ms, c.ms);
    EXPECT_EQ(info->is_relay, c.relay);
  }
}

TEST(PathWatcher, AnnouncesChangesAndKeepsItsLastContentOnceClosed) {
  auto conn = std::make_shared<FakeConnection>(1, true);
  const SocketAddr a = addr("192.0.2.1", 1), b = addr("192.0.2.2", 2);
  conn->add_path(0, a);
  conn->add_path(1, b);
  PathWatcher w;
  // Subscribed before the first path is added, so that draining it at the end shows the whole
  // sequence.
  auto rx = w.subscribe();
  w.add_path(PathData{a, std::nullopt, conn, 0});
  w.add_path(PathData{b, std::nullopt, conn, 1});
  w.add_path(PathData{b, boost::asio::ip::make_address("10.0.0.1"), conn, 1});  // replaced in place
  ASSERT_EQ(w.entries().size(), 2u);
  EXPECT_EQ(w.entries()[1].source_addr, boost::asio::ip::make_address("10.0.0.1"));
  // A repeat and a cleared selection announce nothing, so of the four selections from here on only
  // this one and the last give a `Selected`.
  w.set_selected(NetworkPathIp{a, std::nullopt});
  w.set_selected(NetworkPathIp{a, std::nullopt});  // already selected: no update
  w.set_selected(NetworkPathIp{addr("203.0.113.1", 1), std::nullopt});  // not a path here: cleared
  EXPECT_FALSE(w.selected());
  w.set_selected(NetworkPathIp{a, std::nullopt});
  w.remove_path(0);  // the selected one
  EXPECT_FALSE(w.selected());
  // The capture must exist before the close. Path 0 is gone by then, so the empty stats are
  // missing only path 1.
  LogCapture logs;
  w.close_with_stats({});
  EXPECT_EQ(logs.with("Connection close event is missing path stats for path 1").size(), 1u);
  w.mark_closed();
  EXPECT_TRUE(w.closed());
  EXPECT_EQ(w.entries().size(), 1u);
  std::vector<PathUpdate::Kind> kinds;
  while (auto u = rx.try_recv()) kinds.push_back(u->kind);
  using K = PathUpdate::Kind;
  // The third `Opened` comes from replacing path 1. Removing the selected path and closing the
  // watcher give one `Closed` between them.
  EXPECT_EQ(kinds, (std::vector<K>{K::Opened, K::Opened, K::Opened, K::Selected, K::Selected, K::Closed}));
}

}  // namespace
}  // namespace zevo
