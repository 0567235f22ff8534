// A remote's actor on a manual clock, asking the endpoint's real address-lookup services (scripted services
// behind them) when it is asked to resolve a remote it knows no path to.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "rt/channel.hpp"
#include "zevo/src/endpoint/remote_lookup.hpp"
#include "zevo/src/socket/remote_map/tests/remote_fakes.hpp"

namespace zevo::testing {
namespace {

namespace asio = boost::asio;
namespace al = address_lookup;

const SocketAddr A = addr("192.0.2.1", 4000);
const SocketAddr B = addr("198.51.100.7", 5000);
const RelayUrl R = RelayUrl::parse("https://relay.test./").value();

al::LookupItem found(const EndpointId& id, std::vector<TransportAddr> addrs, const char* provenance) {
  return al::Item{EndpointInfo{id, EndpointData{std::move(addrs), {}}}, provenance, {}};
}
al::LookupItem failed(const char* provenance, std::string why, std::vector<std::string> causes = {}) {
  auto e = std::make_shared<const ErrorReport>(ErrorReport{std::move(why), std::move(causes), "NotFound"});
  return std::unexpected(al::Error{provenance, e});
}

// A service whose every resolve is fed by the test: `feed(i, item)` hands resolve i an item, `end(i)` ends it.
// `live` counts the streams not yet dropped.
class ScriptedService final : public al::AddressLookup {
 public:
  std::vector<quorvel::rt::Sender<al::LookupItem>> feeds;
  std::shared_ptr<int> live = std::make_shared<int>(0);

  std::string debug() const override { return "ScriptedService"; }
  std::unique_ptr<al::LookupStream> resolve(const EndpointId&) override {
    auto [tx, rx] = quorvel::rt::unbounded_channel<al::LookupItem>();
    feeds.push_back(std::move(tx));
    return std::make_unique<Stream>(std::move(rx), live);
  }
  void feed(std::size_t i, al::LookupItem item) { (void)feeds.at(i).try_send(std::move(item)); }
  void end(std::size_t i) { feeds.at(i) = quorvel::rt::unbounded_channel<al::LookupItem>().first; }

 private:
  class Stream final : public al::LookupStream {
   public:
    Stream(quorvel::rt::Receiver<al::LookupItem> rx, std::shared_ptr<int> live) : rx_(std::move(rx)), live_(live) {
      ++*live_;
    }
    ~Stream() override { --*live_; }
    asio::awaitable<std::optional<al::LookupItem>> next() override {
      auto item = co_await rx_.recv();
      if (!item) co_return std::nullopt;
      co_return std::move(*item);
    }

   private:
    quorvel::rt::Receiver<al::LookupItem> rx_;
    std::shared_ptr<int> live_;
  };
};

// The actor fixture with the services behind its lookup; the services' tasks run when `settle` polls them.
struct Lookups {
  explicit Lookups(std::size_t services) {
    for (std::size_t i = 0; i < services; ++i) {
      auto s = std::make_unique<ScriptedService>();
      scripted.push_back(s.get());
      endpoint_services->add_service(std::move(s));
    }
    f.ctx.address_lookup = services_remote_lookup(endpoint_services, io.get_executor());
    f.actor = std::make_unique<RemoteStateActor>(remote_id(), f.ctx, f.inbox, f.cancel);
    f.start();
  }
  ~Lookups() {
    f.actor.reset();
    settle();
  }
  // Runs the services' tasks and the actor until neither has anything left to do.
  void settle() {
    for (int round = 0; round < 100; ++round) {
      io.restart();
      const auto ran = io.poll();
      if (f.actor && !f.settle().empty()) continue;
      if (ran == 0) return;
    }
    FAIL() << "the lookup never settled";
  }
  std::string reply_text(std::size_t i) const {
    return replies.at(i) ? remote_lookup_error_text(*replies.at(i)) : "ok";
  }
  std::vector<std::string> sources_of(const TransportsAddr& a) const {
    std::vector<std::string> out;
    if (const auto* p = f.actor->path_table().find(a))
      for (const auto& [s, when] : p->sources) out.push_back(s.provenance);
    return out;
  }
  const al::AddressLookupMetrics& metrics() const { return *endpoint_services->metrics(); }

  asio::io_context io;
  std::shared_ptr<al::AddressLookupServices> endpoint_services = std::make_shared<al::AddressLookupServices>();
  std::vector<ScriptedService*> scripted;
  ActorFixture f;
  std::vector<ResolveResult> replies;
};

// Two services answer one resolve: the first item answers the queued dial, every relay URL and IP address of both
// lands in the path table with the name of the service that found it, and the lookup ends when both have ended.
TEST(ActorLookup, MergesTheAnswersOfTwoServicesIntoThePathTable) {
  Lookups l(2);
  ScriptedService& dns = *l.scripted[0];
  ScriptedService& keyrec = *l.scripted[1];
  l.f.resolve({}, &l.replies);
  l.settle();
  EXPECT_TRUE(l.replies.empty()) << "answered before any service did";
  EXPECT_TRUE(l.f.actor->lookup_running());
  EXPECT_EQ(l.metrics().lookups, 1u);

  const std::array<std::uint8_t, 2> data{1, 2};
  const CustomAddr custom(7, data);
  keyrec.feed(0, found(remote_id(),
                       {TransportAddr::relay(R), TransportAddr::ip(A.to_endpoint()), TransportAddr::custom(custom)},
                       "keyrec"));
  l.settle();
  ASSERT_EQ(l.replies.size(), 1u);
  EXPECT_EQ(l.reply_text(0), "ok");
  EXPECT_TRUE(l.f.actor->lookup_running()) << "the other service has not answered yet";

  dns.feed(0, found(remote_id(), {TransportAddr::ip(A.to_endpoint()), TransportAddr::ip(B.to_endpoint())}, "dns"));
  dns.end(0);
  keyrec.end(0);
  l.settle();
  EXPECT_FALSE(l.f.actor->lookup_running());
  EXPECT_EQ(l.sources_of(A), (std::vector<std::string>{"keyrec", "dns"}));
  EXPECT_EQ(l.sources_of(B), (std::vector<std::string>{"dns"}));
  EXPECT_EQ(l.sources_of(TransportsAddrRelay{R, remote_id()}), (std::vector<std::string>{"keyrec"}));
  EXPECT_EQ(l.f.actor->path_table().paths().size(), 3u) << "a custom address from a lookup is not dialled";
  EXPECT_EQ(l.metrics().service_results("dns"), 1u);
  EXPECT_EQ(l.metrics().service_results("keyrec"), 1u);
  EXPECT_EQ(l.metrics().lookups_failed, 0u);
}

// How a lookup ends decides what a dial that waits for it is told.
TEST(ActorLookup, AWaitingDialIsToldWhatTheServicesFound) {
  struct Case {
    const char* name;
    std::size_t services;
    std::function<void(Lookups&)> script;
    std::string reply;
    std::uint64_t failed;
  };
  const std::vector<Case> cases{
      {"one fails, the other answers", 2,
       [](Lookups& l) {
         l.scripted[0]->feed(0, failed("dns", "no TXT record"));
         l.scripted[0]->end(0);
         l.scripted[1]->feed(0, found(remote_id(), {TransportAddr::ip(B.to_endpoint())}, "keyrec"));
         l.scripted[1]->end(0);
       },
       "ok", 0},
      {"both fail, in the order they failed", 2,
       [](Lookups& l) {
         l.scripted[1]->feed(0, failed("keyrec", "Error resolving http request", {"connection refused"}));
         l.scripted[1]->end(0);
         l.settle();
         l.scripted[0]->feed(0, failed("dns", "no TXT record"));
         l.scripted[0]->end(0);
       },
       "All address lookup services failed or produced no results\n"
       "    Service 'keyrec' failed: Error resolving http request: connection refused\n"
       "    Service 'dns' failed: no TXT record",
       1},
      {"both end without a word", 2,
       [](Lookups& l) {
         l.scripted[0]->end(0);
         l.scripted[1]->end(0);
       },
       "All address lookup services failed or produced no results", 1},
      {"only an answer for another endpoint", 1,
       [](Lookups& l) {
         l.scripted[0]->feed(0, found(test_id(55), {TransportAddr::ip(A.to_endpoint())}, "dns"));
         l.scripted[0]->end(0);
       },
       "All address lookup services failed or produced no results", 0},
      {"no service at all", 0, [](Lookups&) {}, "No address lookup configured", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lookups l(c.services);
    l.f.resolve({}, &l.replies);
    l.settle();
    c.script(l);
    l.settle();
    ASSERT_EQ(l.replies.size(), 1u);
    EXPECT_EQ(l.reply_text(0), c.reply);
    EXPECT_FALSE(l.f.actor->lookup_running());
    EXPECT_EQ(l.metrics().lookups_failed, c.failed);
    EXPECT_FALSE(l.f.actor->path_table().find(A)) << "an answer for another endpoint was taken";
  }
}

// When the actor asks again: never while its lookup runs or a path is selected; after a lookup has ended, the next
// resolve asks the services afresh and sees what they know by then.
TEST(ActorLookup, AsksAgainOnlyAfterTheLastLookupEndedAndWhileNothingIsSelected) {
  Lookups l(1);
  auto& svc = *l.scripted[0];
  l.f.resolve({}, &l.replies);
  l.f.resolve({B}, &l.replies);  // B answers both at once; the running lookup goes on, and no second one starts
  l.settle();
  EXPECT_EQ(l.metrics().lookups, 1u);
  ASSERT_EQ(l.replies.size(), 2u);
  EXPECT_TRUE(l.f.actor->lookup_running());
  svc.feed(0, failed("dns", "no TXT record"));
  svc.end(0);
  l.settle();
  EXPECT_FALSE(l.f.actor->lookup_running());
  EXPECT_EQ(l.replies.size(), 2u) << "a failed lookup answered again";

  l.f.resolve({}, &l.replies);
  l.settle();
  EXPECT_EQ(l.metrics().lookups, 2u);
  svc.feed(1, found(remote_id(), {TransportAddr::ip(A.to_endpoint())}, "dns"));
  svc.end(1);
  l.settle();
  EXPECT_EQ(l.sources_of(A), (std::vector<std::string>{"dns"}));

  l.f.add_connection(1, false, A);
  l.settle();
  ASSERT_TRUE(l.f.actor->selected_path());
  l.f.resolve({}, &l.replies);
  l.settle();
  EXPECT_EQ(l.metrics().lookups, 2u);
  EXPECT_EQ(l.reply_text(3), "ok");
}

// An actor that ends while its lookup runs drops the lookup, and with it the services' work; the dial that waited
// sees its reply channel closed rather than a late answer.
TEST(ActorLookup, AnEndingActorCancelsItsLookup) {
  Lookups l(2);
  l.f.resolve({}, &l.replies);
  l.settle();
  EXPECT_EQ(*l.scripted[0]->live + *l.scripted[1]->live, 2);
  l.f.actor.reset();
  l.settle();
  EXPECT_EQ(*l.scripted[0]->live + *l.scripted[1]->live, 0);
  l.scripted[0]->feed(0, found(remote_id(), {TransportAddr::ip(A.to_endpoint())}, "dns"));
  l.settle();
  EXPECT_TRUE(l.replies.empty());
}

}  // namespace
}  // namespace zevo::testing
