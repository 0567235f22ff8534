// The DNS address lookup: finds another endpoint through TXT records under "_zevo.<z-base-32 id>.<origin>",
// queried with staggered attempts. The answer must carry the endpoint's signed record (a "sig=" TXT record
// holding the record's relay payload in unpadded base64url), and only what that record says is taken: a name
// server cannot speak for an endpoint. Resolves only.
#pragma once

#include "zevo-dns/src/attrs/txt_attrs.hpp"
#include "zevo-dns/src/dns/staggered.hpp"
#include "zevo-dns/src/keyrec/signed_packet.hpp"
#include "zevo/src/address_lookup/address_lookup.hpp"

namespace zevo::address_lookup {

inline constexpr const char* kDnsProvenance = "dns";
// Our own: the TXT key that carries the signed record in DNS answers.
inline constexpr std::string_view kSignatureAttr = "sig";

// The error of one attempt.
class TxtLookupError {
 public:
  enum class Kind { ParseError, LookupFailed, Unsigned, Verify };
  static TxtLookupError parse(ParseError e, std::source_location at = std::source_location::current());
  static TxtLookupError lookup_failed(DnsError e, std::source_location at = std::source_location::current());
  static TxtLookupError unsigned_answer(std::source_location at = std::source_location::current());
  static TxtLookupError verify(DecodingError e, std::source_location at = std::source_location::current());

  Kind kind() const { return kind_; }
  // "Malformed txt from lookup", "Failed to resolve TXT record", "TXT answer carries no signed record",
  // "Signed record in TXT answer failed to verify".
  std::string message() const;
  std::vector<std::string> causes() const { return causes_; }
  std::string debug() const;

 private:
  TxtLookupError(Kind k, std::source_location at) : kind_(k), meta_{at} {}
  Kind kind_;
  std::vector<std::string> causes_;
  std::string source_debug_;
  Meta meta_;
};

// The TXT strings of a record as a DNS server serves it: the attributes, then the "sig=" record split into
// character-strings of at most 255 bytes.
std::vector<std::vector<std::string>> dns_txt_strings(const SignedPacket& packet);

// Reads an answer for `id`: the signed record it carries, verified against `id`, read back.
std::expected<EndpointInfo, TxtLookupError> endpoint_info_from_txt_answer(const EndpointId& id, const TxtList& answer);

struct DnsAddressLookupBuilder final : AddressLookupBuilder {
  std::string origin_domain;
  std::shared_ptr<DnsResolver> dns_resolver;  // none: the endpoint's

  explicit DnsAddressLookupBuilder(std::string origin) : origin_domain(std::move(origin)) {}
  std::string debug() const override;
  std::expected<std::unique_ptr<AddressLookup>, BuildError> build(const BindView& endpoint) override;
};

class DnsAddressLookup final : public AddressLookup {
 public:
  DnsAddressLookup(std::string origin, std::shared_ptr<DnsResolver> resolver)
      : origin_domain_(std::move(origin)), dns_resolver_(std::move(resolver)) {}
  std::string debug() const override;
  std::unique_ptr<LookupStream> resolve(const EndpointId& id) override;

 private:
  std::string origin_domain_;
  std::shared_ptr<DnsResolver> dns_resolver_;
};

}  // namespace zevo::address_lookup
