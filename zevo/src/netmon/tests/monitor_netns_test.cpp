// The monitor against the real kernel, in a namespace of the test's own:
//
//   namespace qv-nm-<pid>:   lo    nm<pid>a <── veth ──> nm<pid>b
//
// Each step changes the namespace with ip(8) and waits until the monitor's state shows the change; the verdict
// is taken between the state before the step and the one that shows it.
#include "zevo/src/netmon/monitor.hpp"

#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace zevo::netmon {
namespace {

namespace rt = quorvel::rt;
using namespace zevo::netmon::testing;
using boost::asio::ip::make_address;

const Interface* by_name(const InterfaceState& s, const std::string& name) {
  for (const auto& i : s.interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

bool has_addr(const InterfaceState& s, const std::string& name, const char* ip) {
  const auto* i = by_name(s, name);
  if (!i) return false;
  const auto wanted = make_address(ip);
  return std::any_of(i->addrs.begin(), i->addrs.end(), [&](const InterfaceAddr& a) { return a.ip == wanted; });
}

class MonitorNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root and ip(8)";
    const auto pid = std::to_string(::getpid());
    ns_.emplace("qv-nm-" + pid);
    a_ = "nm" + pid + "a";
    b_ = "nm" + pid + "b";
    ip(ns_->name(), {"link", "add", a_, "type", "veth", "peer", "name", b_});
    ip(ns_->name(), {"link", "set", a_, "up"});
    ip(ns_->name(), {"link", "set", b_, "up"});
    // The runtime's threads start inside the namespace and stay there; the test thread goes back at once.
    {
      EnterNetns inside(ns_->name());
      runtime_.emplace(2, 2);
    }
    auto created = runtime_->block_on(Monitor::create(runtime_->executor()));
    ASSERT_TRUE(created) << created.error().message;
    monitor_ = *created;
  }

  void TearDown() override {
    if (monitor_) monitor_->stop();
    monitor_.reset();
    runtime_.reset();
    ns_.reset();
  }

  // Runs `step`, waits for `shows` to hold on the monitor's state, and returns the verdict of the change.
  std::optional<bool> change(const std::function<void()>& step, const std::function<bool(const InterfaceState&)>& shows) {
    const auto before = monitor_->current();
    step();
    if (!eventually([&] { return shows(monitor_->current()); })) {
      ADD_FAILURE() << "monitor never showed the change; state: " << to_string(monitor_->current());
      return std::nullopt;
    }
    return is_major_change(before, monitor_->current());
  }

  std::optional<Netns> ns_;
  std::optional<rt::Runtime> runtime_;
  std::shared_ptr<Monitor> monitor_;
  std::string a_, b_;
};

TEST_F(MonitorNetns, SeesEachChangeWithItsVerdict) {
  const auto& ns = ns_->name();
  const auto start = monitor_->current();
  ASSERT_TRUE(by_name(start, a_)) << to_string(start);
  ASSERT_TRUE(by_name(start, "lo"));
  EXPECT_TRUE(by_name(start, "lo")->loopback);
  EXPECT_FALSE(start.have_v4);
  EXPECT_FALSE(start.default_route_interface());

  auto watcher = monitor_->watch();

  EXPECT_EQ(change([&] { ip(ns, {"addr", "add", "192.0.2.10/24", "dev", a_}); },
                   [&](const InterfaceState& s) { return has_addr(s, a_, "192.0.2.10") && s.have_v4; }),
            true)
      << "an address appearing is major";
  {
    const auto s = monitor_->current();
    const auto* a = by_name(s, a_);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->up);
    auto v4 = std::find_if(a->addrs.begin(), a->addrs.end(), [](const InterfaceAddr& x) { return x.ip.is_v4(); });
    ASSERT_NE(v4, a->addrs.end());
    EXPECT_EQ(v4->prefix_len, 24);
  }

  // The watcher saw at least one new version since it was made.
  auto seen = runtime_->block_on(rt::with_timeout(std::chrono::seconds(10), watcher.updated()));
  ASSERT_TRUE(seen);
  ASSERT_TRUE(*seen);

  EXPECT_EQ(change([&] { ip(ns, {"route", "add", "default", "via", "192.0.2.1", "dev", a_}); },
                   [&](const InterfaceState& s) { return s.default_route_interface_v4 == a_; }),
            true)
      << "a default route appearing is major";

  EXPECT_EQ(change([&] { ip(ns, {"-6", "addr", "add", "2001:db8::10/64", "dev", a_, "nodad"}); },
                   [&](const InterfaceState& s) { return has_addr(s, a_, "2001:db8::10") && s.have_v6; }),
            true);

  EXPECT_EQ(change(
                [&] {
                  ip(ns, {"-6", "addr", "change", "2001:db8::10/64", "dev", a_, "valid_lft", "3600",
                          "preferred_lft", "0"});
                },
                [&](const InterfaceState& s) {
                  auto f = s.flags_of(make_address("2001:db8::10"));
                  return f && f->deprecated;
                }),
            false)
      << "an address turning deprecated is minor";

  EXPECT_EQ(change([&] { ip(ns, {"addr", "add", "198.51.100.10/24", "dev", a_}); },
                   [&](const InterfaceState& s) { return has_addr(s, a_, "198.51.100.10"); }),
            true);
  EXPECT_EQ(change([&] { ip(ns, {"addr", "del", "198.51.100.10/24", "dev", a_}); },
                   [&](const InterfaceState& s) { return !has_addr(s, a_, "198.51.100.10"); }),
            true)
      << "an address going is major";

  EXPECT_EQ(change([&] { ip(ns, {"link", "set", a_, "down"}); },
                   [&](const InterfaceState& s) {
                     const auto* a = by_name(s, a_);
                     return a && !a->up && !s.default_route_interface_v4;
                   }),
            true)
      << "a link going down (and its default route with it) is major";

  // A re-check gives the same picture as the events did, once the kernel's late events (routes and addresses going
  // with the link) are in.
  EXPECT_TRUE(eventually([&] {
    const auto followed = monitor_->current();
    runtime_->block_on(monitor_->request_recheck());
    return monitor_->current() == followed;
  }));

  EXPECT_EQ(change([&] { ip(ns, {"link", "del", b_}); },
                   [&](const InterfaceState& s) { return !by_name(s, a_) && !by_name(s, b_); }),
            true)
      << "interfaces going is major";

  monitor_->stop();
  auto last = runtime_->block_on(rt::with_timeout(std::chrono::seconds(10), [](rt::Watcher<InterfaceState> w)
                                                                               -> boost::asio::awaitable<bool> {
    for (;;) {
      auto v = co_await w.updated();
      if (!v) co_return true;
    }
  }(watcher)));
  ASSERT_TRUE(last) << "watchers are disconnected once the monitor stops";
  EXPECT_FALSE(monitor_->try_request_recheck());
}

TEST_F(MonitorNetns, DeprecatedAddressAtStartIsReported) {
  // Already deprecated before the monitor's dump: the flag comes from the dump, not from an event.
  monitor_->stop();
  monitor_.reset();
  ip(ns_->name(), {"-6", "addr", "add", "2001:db8::20/64", "dev", a_, "nodad", "valid_lft", "3600", "preferred_lft", "0"});
  auto created = runtime_->block_on(Monitor::create(runtime_->executor()));
  ASSERT_TRUE(created) << created.error().message;
  monitor_ = *created;
  auto flags = monitor_->current().flags_of(make_address("2001:db8::20"));
  ASSERT_TRUE(flags) << to_string(monitor_->current());
  EXPECT_TRUE(flags->deprecated);
  EXPECT_FALSE(flags->permanent) << "an address with a finite lifetime is not permanent";
}

}  // namespace
}  // namespace zevo::netmon
