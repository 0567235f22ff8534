// Bind's steps and what each reports when it fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "rt/log.hpp"
#include "zevo/src/endpoint/tests/endpoint_fixture.hpp"
#include "zevo/src/endpoint/tests/lookup_probe.hpp"

namespace zevo {
namespace {

using testing::key_of;
using testing::test_builder;

class Bind : public testing::EndpointFixture {
 protected:
  // The log callback captures this, so it is removed before the members are destroyed; a line
  // logged later would otherwise be written into a dead fixture.
  ~Bind() override {
    quorvel::rt::set_log_output({});
    quorvel::rt::set_log_filter("off");
  }
  // Captures log lines from now on.
  void capture(std::string_view filter) {
    quorvel::rt::set_log_filter(filter);
    quorvel::rt::set_log_output([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Counts lines, not occurrences: a line containing the needle twice adds one.
  std::size_t lines_with(std::string_view needle) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST_F(Bind, ACryptoProviderThatIsMissingOrHasNoTls13SuiteIsRefused) {
  struct Case {
    const char* name;
    std::optional<tls::CryptoProvider> provider;
  };
  // The second provider is present but unusable: its priority string removes all ciphers and adds
  // back one CBC cipher, while TLS 1.3 defines only AEAD suites.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"no TLS 1.3 suite", tls::CryptoProvider{"NORMAL:-CIPHER-ALL:+AES-128-CBC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = test_builder(key_of(1), {});
    b.crypto_provider(c.provider);
    auto r = try_bind(std::move(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BindError::Kind::InvalidCryptoProvider);
  }
}

TEST_F(Bind, CaRootsThatGiveNoVerifierAreRefused) {
  // The last case has correct PEM framing around a body too short to be a certificate, so it gets
  // further into parsing than plain text does.
  const char* cases[] = {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
  for (const char* pem : cases) {
    SCOPED_TRACE(pem);
    auto b = test_builder(key_of(1), {});
    b.ca_roots(CaRoots::from_pem(pem));
    auto r = try_bind(std::move(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BindError::Kind::InvalidCaRootConfig);
    // Just the prefix is compared, because what follows is the error text of the failing parser.
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid CA root configuration: ")) << r.error().to_string();
  }
}

TEST_F(Bind, AFailingLookupBuilderFailsBindAndTheServicesBuiltBeforeGoWithTheEndpoint) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto b = test_builder(key_of(1), {});
  // The order matters: the probe's service must already exist when the second builder fails, or
  // there would be nothing to release.
  b.address_lookup(testing::probe_lookup_builder(released))
      .address_lookup(testing::failing_lookup_builder("records", "unreachable"));
  capture("zevo=error");
  auto r = try_bind(std::move(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to create an address lookup service");
  // The whole chain is checked: bind's message, then the builder error naming the service, then
  // the service's own message, joined by colons.
  EXPECT_EQ(r.error().to_string(), "Failed to create an address lookup service: Service 'records' error: unreachable");
  // Polled, as the release may happen after try_bind has returned.
  EXPECT_TRUE(eventually([&] { return released->load(); }));
}

TEST_F(Bind, ServicesAndUserDataAreKeptInOrder) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto b = test_builder(key_of(1), {});
  b.address_lookup(testing::probe_lookup_builder(released)).address_lookup_user_data("hello");
  auto ep = bind(std::move(b));
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->address_lookup_service_count(), 1u);
  EXPECT_EQ(ep->address_lookup_user_data(), std::optional<std::string>("hello"));
  EXPECT_FALSE(released->load());
  // The endpoint is a parameter and not a capture, because the coroutine frame keeps its
  // parameters while captures would vanish with the temporary lambda. It is a copy, so the
  // is_closed check below also shows that copies share their state.
  run([](Endpoint e) -> boost::asio::awaitable<int> {
    co_await e.close();
    co_return 0;
  }(*ep));
  EXPECT_TRUE(released->load());  // close clears the services
  EXPECT_TRUE(ep->is_closed());
}

TEST_F(Bind, KeyLoggingWarnsForBothConfigurationsAndWritesNothingWithoutTheVariable) {
  // A value inherited from the environment would make the bind write a key file.
  unsetenv("SSLKEYLOGFILE");
  capture("zevo=debug");
  auto b = test_builder(key_of(1), {});
  b.keylog(true);
  auto ep = bind(std::move(b));
  ASSERT_TRUE(ep);
  // One warning comes from each of the two TLS configurations, client and server.
  EXPECT_EQ(lines_with("enabling SSLKEYLOGFILE for TLS pre-master keys"), 2u);
  EXPECT_EQ(lines_with("zevo endpoint bound"), 1u);
  EXPECT_EQ(lines_with(key_of(1).public_key().to_string()), 1u);  // the id field, in full
}

TEST_F(Bind, ThePackagesServicesAreBuiltForTheGivenRecordService) {
  Builder b = test_builder(key_of(1), {});
  // Nothing listens there: the publisher's attempts fail on loopback.
  for (auto& s : address_lookup_for(RecordService{"http://127.0.0.1:9/keyrec", "records.test."})) b.address_lookup(s);
  // Bind succeeds although the record service cannot be reached, so building the services does not
  // depend on a publish getting through.
  auto ep = bind(std::move(b));
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->address_lookup_service_count(), 3u);
}

// Records what the endpoint publishes to it.
class RecordingLookup final : public AddressLookupBuilder {
 public:
  // The endpoint owns the service, but the records and their mutex are shared with the builder, so
  // the test can read them while the service is in use and after it is gone.
  struct Service final : address_lookup::AddressLookup {
    Service(std::shared_ptr<std::vector<EndpointData>> seen, std::shared_ptr<std::mutex> mutex)
        : seen(std::move(seen)), mutex(std::move(mutex)) {}
    std::string debug() const override { return "Recording"; }
    void publish(const EndpointData& d) override {
      std::lock_guard lock(*mutex);
      seen->push_back(d);
    }
    std::shared_ptr<std::vector<EndpointData>> seen;
    std::shared_ptr<std::mutex> mutex;  // guards *seen
  };
  std::expected<std::unique_ptr<address_lookup::AddressLookup>, AddressLookupBuilderError> build(const Endpoint&) override {
    return std::make_unique<Service>(seen, mutex);
  }
  std::string debug() const override { return "RecordingLookup"; }
  // Returns a copy made under the lock, which the caller can inspect while further publishes
  // arrive.
  std::vector<EndpointData> published() const {
    std::lock_guard lock(*mutex);
    return *seen;
  }
  std::shared_ptr<std::vector<EndpointData>> seen = std::make_shared<std::vector<EndpointData>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();  // guards *seen
};

TEST_F(Bind, TheServicesSeeTheFilteredDataWithTheUserData) {
  const auto relay = TransportAddr::relay(RelayUrl::parse("https://relay.example/").value());
  auto recording = std::make_shared<RecordingLookup>();
  auto ep = bind(test_builder(key_of(1), {})
                     .address_lookup(recording)
                     .address_lookup_user_data("hello")
                     .address_lookup_filter(AddrFilter([relay](std::span<const TransportAddr>) {
                       // The filter ignores its input and returns the same relay twice. The
                       // published set must then hold it once, which shows both that the filter
                       // was applied and that duplicates collapse.
                       return std::optional(std::vector<TransportAddr>{relay, relay});
                     })));
  ASSERT_TRUE(ep);
  // Publishing may come after bind returns, and back() on an empty vector is undefined, so the
  // test first waits for an entry.
  ASSERT_TRUE(eventually([&] { return !recording->published().empty(); }));
  const auto last = recording->published().back();
  EXPECT_EQ(last.addrs, std::vector<TransportAddr>{relay});
  ASSERT_TRUE(last.user_data);
  EXPECT_EQ(last.user_data->text, "hello");
}

}  // namespace
}  // namespace zevo
