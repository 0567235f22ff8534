/*
 * Checks how AddressLookupServices merges the answers of several services, counts outcomes and
 * passes published data on. Fake services stand in for real ones: each resolve replays a script of
 * delayed items or errors, and each publish lands in a shared vector the test can read. The
 * fixture's drain() turns one merged resolve into a list of strings, so a case can state its full
 * expected output, order included. The publish test is one sequence in which later steps rely on
 * the services and last data left by earlier ones.
 */
#include <gtest/gtest.h>

#include "quic/tests/io_pool_fixture.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/address_lookup/address_lookup.hpp"

namespace zevo::address_lookup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The same byte gives the same id, so a test can name an endpoint by a small number.
EndpointId id_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return SecretKey::from_bytes(seed).public_key();
}

TransportAddr ip(const char* a, std::uint16_t port) { return TransportAddr::ip(UdpAddr(asio::ip::make_address(a), port)); }
TransportAddr relay(const char* u) { return TransportAddr::relay(RelayUrl::parse(u).value()); }

// A stream that yields its scripted results, each after its delay.
class ScriptStream final : public LookupStream {
 public:
  // The delay counts from the next() call that reaches this step, not from the start of the
  // resolve.
  struct Step {
    std::chrono::milliseconds delay;
    LookupItem item;
  };
  explicit ScriptStream(std::vector<Step> steps) : steps_(std::move(steps)) {}
  asio::awaitable<std::optional<LookupItem>> next() override {
    if (i_ >= steps_.size()) co_return std::nullopt;
    // The index moves on before the sleep, so a next() abandoned while waiting uses up its step.
    // The item is moved out below, as no step is delivered twice.
    auto& s = steps_[i_++];
    if (s.delay > 0ms) co_await quorvel::rt::sleep_for(s.delay);
    co_return std::move(s.item);
  }

 private:
  std::vector<Step> steps_;
  std::size_t i_ = 0;
};

// A service that resolves by script (none: no stream) and records what it was given to publish.
class FakeService final : public AddressLookup {
 public:
  // Without a script resolve() gives a null stream, while an empty script gives a stream that ends
  // at once; the merge has to cope with both.
  FakeService(std::optional<std::vector<ScriptStream::Step>> script, std::shared_ptr<std::vector<EndpointData>> seen)
      : script_(std::move(script)), seen_(std::move(seen)) {}
  std::string debug() const override { return "FakeService"; }
  void publish(const EndpointData& d) override { seen_->push_back(d); }
  std::unique_ptr<LookupStream> resolve(const EndpointId&) override {
    if (!script_) return nullptr;
    // The script is copied, so every resolve replays it from the first step.
    return std::make_unique<ScriptStream>(*script_);
  }

 private:
  std::optional<std::vector<ScriptStream::Step>> script_;
  std::shared_ptr<std::vector<EndpointData>> seen_;
};

// Carries no addresses: the tests tell items apart by provenance alone.
LookupItem item(const char* provenance, EndpointId id) { return Item{EndpointInfo{id, {}}, provenance, {}}; }
LookupItem error(const char* provenance, std::string text) {
  return std::unexpected(Error{provenance, std::make_shared<const ErrorReport>(ErrorReport{std::move(text), {"cause"}, "E"})});
}

class Services : public quorvel::quic::testing::IoPoolFixture {
 protected:
  // Every value of one merged resolve, as items' provenances or the error's message.
  std::vector<std::string> drain(AddressLookupServices& s, const EndpointId& id) {
    // Held by shared pointer and passed as a parameter, so the coroutine's frame keeps the stream
    // alive while it is suspended. A captured stream would live in the lambda object instead.
    auto stream = std::make_shared<MergedLookupStream>(s.resolve(id));
    return run([](std::shared_ptr<MergedLookupStream> m) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto v = co_await m->next()) out.push_back(*v ? std::string((*v)->provenance) : v->error().message());
      // Ended streams stay ended.
      if (co_await m->next()) out.push_back("value after the end");
      co_return out;
    }(stream));
  }
  std::shared_ptr<std::vector<EndpointData>> seen = std::make_shared<std::vector<EndpointData>>();
};

// Errors show up only when no item came: with "a" at 0 ms and "boom" at 20 ms the output is just
// "a" and nothing counts as failed. If nothing was found, one closing error sums up the lookup.
TEST_F(Services, MergedResolveCases) {
  const auto id = id_of(1);
  using Steps = std::optional<std::vector<ScriptStream::Step>>;
  struct Case {
    const char* name;
    std::vector<Steps> services;
    std::vector<std::string> out;
    std::uint64_t failed;
  };
  const std::string all_failed = "All address lookup services failed or produced no results";
  const Case cases[] = {
      {"no services", {}, {"No address lookup configured"}, 1},
      {"no service resolves", {std::nullopt, std::nullopt}, {all_failed}, 1},
      {"one item, one error", {Steps{{{0ms, item("a", id)}}}, Steps{{{20ms, error("b", "boom")}}}}, {"a"}, 0},
      {"two errors in arrival order",
       {Steps{{{80ms, error("late", "second")}}}, Steps{{{0ms, error("early", "first")}}}},
       {all_failed + "\n    Service 'early' failed: first: cause\n    Service 'late' failed: second: cause"}, 1},
      {"two items of one service", {Steps{{{0ms, item("a", id)}, {10ms, item("a", id)}}}}, {"a", "a"}, 0},
      {"a stream that ends without anything", {Steps{std::vector<ScriptStream::Step>{}}}, {all_failed}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressLookupServices s;
    for (const auto& script : c.services) s.add_service(std::make_unique<FakeService>(script, seen));
    EXPECT_EQ(drain(s, id), c.out);
    // One resolve is one lookup, however many services or items it has, and polling past the end
    // adds nothing.
    EXPECT_EQ(s.metrics()->lookups.load(), 1u);
    EXPECT_EQ(s.metrics()->lookups_failed.load(), c.failed);
  }
}

// Both fakes have the same debug name, so the counts must be keyed by the provenance inside the
// item or error.
TEST_F(Services, CountersPerService) {
  const auto id = id_of(2);
  AddressLookupServices s;
  s.add_service(std::make_unique<FakeService>(std::vector<ScriptStream::Step>{{0ms, item("dns", id)}}, seen));
  s.add_service(std::make_unique<FakeService>(std::vector<ScriptStream::Step>{{0ms, error("keyrec", "x")}}, seen));
  drain(s, id);
  EXPECT_EQ(s.metrics()->service_results("dns"), 1u);
  EXPECT_EQ(s.metrics()->service_errors("keyrec"), 1u);
  EXPECT_EQ(s.metrics()->service_results("keyrec"), 0u);
  // With its services gone the object answers as if none had ever been added, rather than
  // reporting that all failed.
  s.clear_services();
  EXPECT_EQ(drain(s, id), std::vector<std::string>{"No address lookup configured"});
}

TEST_F(Services, DroppingAMergedStreamCancelsItsMembers) {
  AddressLookupServices s;
  // The hour's delay ensures the 50 ms timeout below ends the wait while the member is still
  // sleeping.
  s.add_service(std::make_unique<FakeService>(std::vector<ScriptStream::Step>{{1h, item("slow", id_of(3))}}, seen));
  auto stream = std::make_shared<MergedLookupStream>(s.resolve(id_of(3)));
  auto r = run([](std::shared_ptr<MergedLookupStream> m) -> asio::awaitable<bool> {
    auto v = co_await quorvel::rt::with_timeout(50ms, m->next());
    co_return bool(v);
  }(stream));
  EXPECT_FALSE(r);
  stream.reset();  // must not hang or leave the member's task behind
}

TEST_F(Services, PublishRules) {
  AddressLookupServices s;
  s.add_service(std::make_unique<FakeService>(std::nullopt, seen));
  // Nothing to publish: no service is called and the last data stays.
  s.publish_endpoint_data(std::nullopt, {}, std::nullopt);
  EXPECT_TRUE(seen->empty());
  EXPECT_FALSE(s.last_data());

  const auto a = UdpAddr(asio::ip::make_address("192.0.2.1"), 1);
  const auto b = UdpAddr(asio::ip::make_address("192.0.2.2"), 2);
  // The address a is given twice and comes out once, at its first position; the relay goes after
  // the direct addresses.
  s.publish_endpoint_data(RelayUrl::parse("https://relay.example/").value(), {a, b, a}, std::string("hi"));
  ASSERT_EQ(seen->size(), 1u);
  const std::vector<TransportAddr> want{ip("192.0.2.1", 1), ip("192.0.2.2", 2), relay("https://relay.example/")};
  EXPECT_EQ(seen->back().addrs, want);
  EXPECT_EQ(seen->back().user_data->text, "hi");

  // A service added later is handed the last data before any later publish.
  auto late = std::make_shared<std::vector<EndpointData>>();
  s.add_service(std::make_unique<FakeService>(std::nullopt, late));
  // Asserted, not just expected, since front() on an empty vector is undefined.
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ(late->front().addrs, want);

  // A filter's new list reaches the services and the last data, deduplicated; user data stays.
  s.set_addr_filter(relay_only_filter());
  // The filter drops the direct address and leaves two equal relays, which merge into one: three
  // addresses in, one out.
  s.publish(EndpointData{{ip("192.0.2.1", 1), relay("https://r.example/"), relay("https://r.example/")}, UserData{"u"}});
  const std::vector<TransportAddr> relays{relay("https://r.example/")};
  EXPECT_EQ(late->back().addrs, relays);
  // The last data holds the filtered list, so a service added from now on would be handed that and
  // not the raw input.
  EXPECT_EQ(s.last_data()->addrs, relays);
  EXPECT_EQ(s.last_data()->user_data->text, "u");
}

}  // namespace
}  // namespace zevo::address_lookup
