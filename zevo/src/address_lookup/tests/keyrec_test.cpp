/*
 * Runs the record publisher and resolver against a scripted HTTP server and checks the requests
 * they send, the text of their errors and the timing of retries. The fixture supplies the endpoint
 * view that the builders need and a helper that turns a lookup into one line of text. Tests of
 * URLs and of build failures do without a server. Lookups and publisher tasks run on the fixture's
 * I/O pool, so publisher tests poll for requests instead of expecting them at once.
 */
#include <gtest/gtest.h>

#include "quic/tests/io_pool_fixture.hpp"
#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/hex.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_publisher.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_resolver.hpp"
#include "zevo/src/address_lookup/tests/scripted_http.hpp"

namespace zevo::address_lookup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedHttp;

// One repeated byte as the seed gives reproducible keys, and different numbers give different
// keys.
SecretKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return SecretKey::from_bytes(seed);
}

RelayUrl url(const std::string& u) { return RelayUrl::parse(u).value(); }

std::vector<std::uint8_t> payload_of(const SignedPacket& p) { return {p.relay_payload().begin(), p.relay_payload().end()}; }

class Keyrec : public quorvel::quic::testing::IoPoolFixture {
 protected:
  // Describes an open endpoint; the false is the closed flag, which one test sets to true.
  BindView view(const SecretKey& key) {
    // No name server at all: the record service is named by an IP literal.
    return BindView{io_.get_executor(), false, dns_resolver_new({}), std::nullopt, {}, key.public_key(), key};
  }
  // Calls next() twice, so a stream that gives more than one result shows up as " + more" and
  // fails the comparison.
  std::string resolve_text(AddressLookup& service, const EndpointId& id) {
    auto stream = std::shared_ptr<LookupStream>(service.resolve(id));
    return run([](std::shared_ptr<LookupStream> s) -> asio::awaitable<std::string> {
      auto first = co_await s->next();
      std::string out;
      if (!first) out = "end";
      else if (*first) out = "item " + (*first)->endpoint_info.data.debug();
      else out = first->error().long_form();
      if (co_await s->next()) out += " + more";
      co_return out;
    }(stream));
  }
};

TEST_F(Keyrec, ResolverAnswers) {
  const auto key = key_of(1);
  const auto other = key_of(2);
  const auto relay_info = EndpointInfo{key.public_key(), {{TransportAddr::relay(url("https://relay.example/"))}, {}}};
  const auto good = payload_of(signed_packet_from_endpoint_info(relay_info, key, 30).value());
  // Same contents as the good record, claiming the id of `key`, but signed by `other`: the
  // signature check alone can tell them apart.
  const auto foreign = payload_of(signed_packet_from_endpoint_info(relay_info, other, 30).value());
  // A valid record whose TXT text has a key of none of the three.
  const auto bad_attr = [&] {
    // Built by hand to carry an attribute that the normal encoder has no field for. 16 and 1 are
    // the DNS numbers for TXT and IN.
    dns::Message m;
    m.flags = dns::kFlagResponse;
    const std::string t = "colour=blue";
    m.answers.push_back(dns::Record{dns::Name::parse(record_name(key.public_key())).value(), 16, 1, 30,
                                    dns::txt_rdata(std::span(&t, 1)).value()});
    const auto msg = dns::write_message(m).value();
    const auto sig = key.sign(signed_message(7, msg));
    std::vector<std::uint8_t> p(sig.bytes.begin(), sig.bytes.end());
    // Appends the 7 as eight big-endian bytes, seven zeros and then 7, between the signature and
    // the message. It must equal the number signed above, or the record would fail on its
    // signature before the attribute is looked at.
    for (int i = 7; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(std::uint64_t{7} >> (8 * i)));
    p.insert(p.end(), msg.begin(), msg.end());
    return p;
  }();
  struct Case {
    const char* name;
    ScriptedHttp::Answer answer;
    std::string want;
  };
  const std::string failed = "Service 'keyrec' failed: ";
  // Sizes in the error texts include the 32 key bytes, which are not part of the body: an empty
  // body counts as 32, and 1073 bytes count as 1105, one over the limit of 1104. The largest valid
  // body is therefore 1072 bytes. One of 1073 is still read and fails as a packet, while a longer
  // one fails during reading.
  const Case cases[] = {
      {"404", {404, {}}, failed + "Error resolving http request"},
      {"empty body", {200, {}}, failed + "Packet failed to verify: Signed packet too short: 32 bytes (min 104)"},
      {"1073 bytes", {200, std::vector<std::uint8_t>(1073)},
       failed + "Packet failed to verify: Signed packet too large: 1105 bytes (max 1104)"},
      // Refused while reading: no more than one byte past the largest valid record is taken in.
      {"a megabyte", {200, std::vector<std::uint8_t>(1 << 20)}, failed + "Http payload error: response body larger than 1073 bytes"},
      {"signed by another key", {200, foreign}, failed + "Packet failed to verify: Invalid signature: Invalid signature"},
      {"unknown attribute", {200, bad_attr}, failed + "Could not convert key to Attr"},
      {"valid", {200, good}, "item EndpointData { addrs: [Relay(RelayUrl(\"https://relay.example/\"))], user_data: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the count of one request below also shows that a failed
    // lookup is not repeated.
    ScriptedHttp server([&](const ScriptedHttp::Request&) { return c.answer; });
    KeyrecResolverBuilder b(url(server.url()));
    auto service = b.build(view(key)).value();
    EXPECT_EQ(resolve_text(*service, key.public_key()), c.want);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/keyrec/" + codec::zbase32::encode(key.public_key().as_bytes()));
  }
}

// The server stalls instead of completing its answer. The limit for the whole request is cut from
// 30 s to 300 ms, and running into it is reported as a sending error.
TEST_F(Keyrec, AStalledServiceEndsWithinTheRequestLimit) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return ScriptedHttp::Answer{200, {}, true}; });
  KeyrecResolverBuilder b(url(server.url()));
  b.limits.whole = 300ms;
  auto service = b.build(view(key_of(3))).value();
  EXPECT_EQ(resolve_text(*service, key_of(3).public_key()),
            "Service 'keyrec' failed: Error sending http request: request took longer than its limit");
}

TEST_F(Keyrec, RecordUrlsAppendOneSegment) {
  const auto k = key_of(4).public_key();
  const auto z = codec::zbase32::encode(k.as_bytes());
  auto client = [&](const std::string& u) { return KeyrecRelayClient(url(u), {}, dns_resolver_new({}), std::nullopt); };
  EXPECT_EQ(client("https://r.example/keyrec").record_url(k), "https://r.example/keyrec/" + z);
  // A final slash already opens an empty segment, and the key goes in after it, hence the double
  // slash.
  EXPECT_EQ(client("https://r.example/keyrec/").record_url(k), "https://r.example/keyrec//" + z);
  EXPECT_EQ(client("https://r.example").record_url(k), "https://r.example/" + z);
  // A mailto URL has no path segments to extend, so there is no record URL.
  EXPECT_FALSE(client("mailto:someone").record_url(k));
}

TEST_F(Keyrec, PublisherSendsOnChangeOnly) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return ScriptedHttp::Answer{204, {}}; });
  const auto key = key_of(5);
  KeyrecPublisherBuilder b(url(server.url()));
  // Without a filter the data goes out unchanged, so it can be compared with what was published.
  b.filter = std::nullopt;
  auto service = b.build(view(key)).value();
  const EndpointData data{{TransportAddr::relay(url("https://relay.example/"))}, UserData{"me"}};
  service->publish(data);
  // Equal data must not cause a second request. The 300 ms pause below gives a wrong one time to
  // arrive, and the default republish interval of 300 s keeps the timer out of it.
  service->publish(data);
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto r = server.requests()[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/keyrec/" + codec::zbase32::encode(key.public_key().as_bytes()));
  // Rebuilds the packet from the raw body and the expected key, which checks the signature as well
  // as the contents.
  auto packet = signed_packet_from_relay_payload(key.public_key(), r.body);
  ASSERT_TRUE(packet);
  EXPECT_EQ(signed_packet_to_endpoint_info(*packet)->data, data);
  service->publish(EndpointData{{}, UserData{"changed"}});
  EXPECT_TRUE(eventually([&] { return server.requests().size() == 2; }));
  service.reset();
}

TEST_F(Keyrec, PublisherRetriesAfterOneTwoSecondsCappedAtTheRepublishInterval) {
  // Failures 1..3, a success, then a failure: retries after 1 s, 2 s, then 2 s (the cap), the republish after
  // 2 s, and a retry after 1 s again.
  std::atomic<int> n{0};
  const unsigned statuses[] = {500, 500, 500, 204, 500, 204};
  ScriptedHttp server([&](const ScriptedHttp::Request&) {
    const int i = n++;
    return ScriptedHttp::Answer{i < 6 ? statuses[i] : 204u, {}};
  });
  KeyrecPublisherBuilder b(url(server.url()));
  b.filter = std::nullopt;
  b.republish_interval = 2s;
  auto service = b.build(view(key_of(6))).value();
  service->publish(EndpointData{{}, UserData{"x"}});
  ASSERT_TRUE(eventually([&] { return server.requests().size() >= 6; }, 30s));
  // Ends the publisher before the requests are copied, so no further request is started while the
  // gaps are measured.
  service.reset();
  const auto reqs = server.requests();
  // Entry i is the gap between requests i and i + 1. The fourth is the republish after the 204,
  // and the last is back to 1 s because that success cleared the failure count.
  const std::chrono::milliseconds want[] = {1000ms, 2000ms, 2000ms, 2000ms, 1000ms};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reqs[i + 1].at - reqs[i].at);
    EXPECT_GE(gap, want[i] - 20ms) << i;
    EXPECT_LE(gap, want[i] + 1500ms) << i;  // a loaded machine may be late, never early
  }
  EXPECT_EQ(publish_retry_delay(1, 300s), 1s);
  EXPECT_EQ(publish_retry_delay(299, 300s), 299s);
  EXPECT_EQ(publish_retry_delay(301, 300s), 300s);
  // The largest count must give the cap as well; turned into milliseconds without a clamp it would
  // overflow.
  EXPECT_EQ(publish_retry_delay(std::numeric_limits<std::uint64_t>::max(), 300s), 300s);
}

TEST_F(Keyrec, DroppingThePublisherDuringARequestEndsItsTask) {
  ScriptedHttp server([](const ScriptedHttp::Request&) { return ScriptedHttp::Answer{200, {}, true}; });
  KeyrecPublisherBuilder b(url(server.url()));
  b.filter = std::nullopt;
  auto service = b.build(view(key_of(9))).value();
  service->publish(EndpointData{{}, UserData{"x"}});
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  service.reset();  // aborts the task inside its request; must not wait for the stalled server
  // Longer than the 1 s delay after a first failure, so a task that had survived would have sent
  // its retry by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.requests().size(), 1u);  // no retry after the end
}

TEST_F(Keyrec, NoSettingPrintsTheSecretKey) {
  const auto key = key_of(7);
  // The hex form of the secret key is searched for in both builders' settings, in the running
  // publisher and in the formatted key itself.
  const auto seed = codec::hex::encode(key.to_bytes());
  ScriptedHttp server([](const ScriptedHttp::Request&) { return ScriptedHttp::Answer{204, {}}; });
  KeyrecPublisherBuilder p(url(server.url()));
  KeyrecResolverBuilder r(url(server.url()));
  auto service = p.build(view(key)).value();
  for (const auto& text : {p.debug(), r.debug(), service->debug(), fmt::format("{}", key)}) {
    EXPECT_EQ(text.find(seed), std::string::npos) << text;
  }
}

TEST_F(Keyrec, BuildersFailOnAClosedEndpointUnlessGivenAResolver) {
  auto v = view(key_of(8));
  v.closed = true;
  KeyrecResolverBuilder r(url("http://127.0.0.1:1/keyrec"));
  EXPECT_FALSE(r.build(v));
  // A resolver of its own frees the builder from asking the closed endpoint for one. Building
  // sends no request, so the address need not answer.
  r.dns_resolver = dns_resolver_new({});
  EXPECT_TRUE(r.build(v));
  KeyrecPublisherBuilder p(url("http://127.0.0.1:1/keyrec"));
  EXPECT_FALSE(p.build(v));
}

}  // namespace
}  // namespace zevo::address_lookup
