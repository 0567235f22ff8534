/*
 * Gives tests two address-lookup builders behind factory functions, with the concrete types kept
 * local. In the probe, one atomic flag passes from the caller through the builder into the service
 * it builds, and the service's destructor sets it, so the caller can see when the service is gone.
 * The failing builder never yields a service and returns an error made from its stored strings.
 */
#include "zevo/src/endpoint/tests/lookup_probe.hpp"

namespace zevo::testing {
namespace {

class ProbeService final : public address_lookup::AddressLookup {
 public:
  explicit ProbeService(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  // Nothing here sets the flag back, so when one builder has built several services, the first to
  // be destroyed already raises it.
  ~ProbeService() override { released_->store(true); }
  std::string debug() const override { return "ProbeService"; }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

class ProbeBuilder final : public AddressLookupBuilder {
 public:
  explicit ProbeBuilder(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  std::expected<std::unique_ptr<address_lookup::AddressLookup>, AddressLookupBuilderError> build(const Endpoint&) override {
    // Copies the pointer instead of moving it, so that build() can run again and the builder keeps
    // its share of the flag.
    return std::make_unique<ProbeService>(released_);
  }
  std::string debug() const override { return "ProbeBuilder"; }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

class FailingBuilder final : public AddressLookupBuilder {
 public:
  FailingBuilder(std::string provenance, std::string error) : provenance_(std::move(provenance)), error_(std::move(error)) {}
  std::expected<std::unique_ptr<address_lookup::AddressLookup>, AddressLookupBuilderError> build(const Endpoint&) override {
    // The error carries no deeper causes: "records" and "boom" would read "Service 'records'
    // error: boom".
    return std::unexpected(AddressLookupBuilderError::user(provenance_, SourceError{error_, {}, {}}));
  }
  std::string debug() const override { return "FailingBuilder"; }

 private:
  std::string provenance_, error_;
};

}  // namespace

std::shared_ptr<AddressLookupBuilder> probe_lookup_builder(std::shared_ptr<std::atomic<bool>> released) {
  return std::make_shared<ProbeBuilder>(std::move(released));
}
std::shared_ptr<AddressLookupBuilder> failing_lookup_builder(std::string provenance, std::string error) {
  return std::make_shared<FailingBuilder>(std::move(provenance), std::move(error));
}

}  // namespace zevo::testing
