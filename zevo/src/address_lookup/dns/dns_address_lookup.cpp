/*
 * Finds an endpoint by asking DNS for TXT records under a name built from its id, and accepts only
 * what a signed record in the answer says. A resolve gives a stream that does nothing until its
 * first next(), which then runs staggered attempts and yields one item or one error. Each attempt
 * queries, recovers the id from the queried name, and reads the answer against that id. The
 * writing side here produces the same record layout the reader expects, so the two must change
 * together.
 */
#include "zevo/src/address_lookup/dns/dns_address_lookup.hpp"

#include "rt/log.hpp"
#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/base64.hpp"
#include "zevo-dns/src/dns/utf8.hpp"

namespace zevo::address_lookup {

namespace asio = boost::asio;

namespace {
constexpr const char* kTarget = "zevo::address_lookup::dns";


// Yields a single value, either the item or the error of the whole staggered run, and then none.
// It owns its resolver share, origin and id, so it does not depend on the DnsAddressLookup that
// made it.
class DnsLookupStream final : public LookupStream {
 public:
  DnsLookupStream(std::shared_ptr<DnsResolver> resolver, std::string origin, EndpointId id)
      : resolver_(std::move(resolver)), origin_(std::move(origin)), id_(id) {}

  asio::awaitable<std::optional<LookupItem>> next() override {
    if (finished_) co_return std::nullopt;
    // Set before the first suspension, so a failed lookup is not started again by a later call.
    finished_ = true;
    QV_TRACE(kTarget, "starting DNS lookup", {"lookup_id", id_.fmt_short()}, {"origin_domain", origin_});
    const std::string name = std::string(kRecordLabel) + "." + codec::zbase32::encode(id_.as_bytes()) + "." + origin_;
    // Each attempt asks the same question, and its number is ignored. The answer is checked inside
    // the attempt, so an unsigned or unverifiable one counts as a failed attempt and not as a
    // result. A coroutine lambda reads its captures from the closure object, so op is kept in this
    // frame across the co_await.
    auto op = [resolver = resolver_, name, id = id_](std::size_t) -> asio::awaitable<std::expected<EndpointInfo, TxtLookupError>> {
      auto answer = co_await resolver->lookup_txt(name, kDnsAttemptTimeout);
      if (!answer) co_return std::unexpected(TxtLookupError::lookup_failed(std::move(answer.error())));
      // The id used for verification comes from the name that was asked for, not from anything the
      // answer claims.
      auto named = endpoint_id_from_txt_name(name);
      if (!named) co_return std::unexpected(TxtLookupError::parse(std::move(named.error())));
      co_return endpoint_info_from_txt_answer(*named, *answer);
    };
    auto r = co_await run_staggered<EndpointInfo, TxtLookupError>(op, kStaggerDelaysMs);
    if (!r) {
      QV_DEBUG(kTarget, "DNS lookup failed: " + report_of(r.error()).long_form(), {"lookup_id", id_.fmt_short()});
      co_return LookupItem(std::unexpected(Error{kDnsProvenance, share_error(r.error())}));
    }
    QV_DEBUG(kTarget, "DNS lookup success", {"info", r->debug()}, {"lookup_id", id_.fmt_short()});
    co_return LookupItem(Item{std::move(*r), kDnsProvenance, std::nullopt});
  }

 private:
  std::shared_ptr<DnsResolver> resolver_;
  std::string origin_;
  EndpointId id_;
  bool finished_ = false;
};
}  // namespace

// Keeps the cause chain and debug text as strings, which lets one class carry errors of unrelated
// types. The location is a default argument in the declaration, so it records the caller's line
// and not this one.
TxtLookupError TxtLookupError::parse(ParseError e, std::source_location at) {
  TxtLookupError t(Kind::ParseError, at);
  t.causes_ = chain_of(e);
  t.source_debug_ = e.debug();
  return t;
}
TxtLookupError TxtLookupError::lookup_failed(DnsError e, std::source_location at) {
  TxtLookupError t(Kind::LookupFailed, at);
  t.causes_ = chain_of(e);
  t.source_debug_ = e.debug();
  return t;
}
// Has no underlying error, so source_debug_ stays empty and debug() leaves out the source field.
TxtLookupError TxtLookupError::unsigned_answer(std::source_location at) { return TxtLookupError(Kind::Unsigned, at); }
TxtLookupError TxtLookupError::verify(DecodingError e, std::source_location at) {
  TxtLookupError t(Kind::Verify, at);
  t.causes_ = chain_of(e);
  t.source_debug_ = e.debug();
  return t;
}

std::string TxtLookupError::message() const {
  switch (kind_) {
    case Kind::ParseError: return "Malformed txt from lookup";
    case Kind::LookupFailed: return "Failed to resolve TXT record";
    case Kind::Unsigned: return "TXT answer carries no signed record";
    case Kind::Verify: return "Signed record in TXT answer failed to verify";
  }
  return "";
}

std::string TxtLookupError::debug() const {
  // Indexed by the numeric value of Kind, so the order must match the enum. A kind added in the
  // middle of one list and not the other would print the wrong name.
  static constexpr const char* names[] = {"ParseError", "LookupFailed", "Unsigned", "Verify"};
  return std::string(names[static_cast<int>(kind_)]) + " { " +
         (source_debug_.empty() ? "" : "source: " + source_debug_ + ", ") + "meta: " + meta_.debug() + " }";
}

std::vector<std::vector<std::string>> dns_txt_strings(const SignedPacket& packet) {
  std::vector<std::vector<std::string>> out;
  for (auto& text : signed_packet_txt_strings(packet)) out.push_back({std::move(text)});
  const std::string sig = std::string(kSignatureAttr) + "=" + codec::base64url::encode(packet.relay_payload());
  std::vector<std::string> pieces;
  // With pieces of at most 255 bytes, a text of 600 bytes becomes 255, 255 and 90. The pieces stay
  // together in one record and in order, because the reader joins them with nothing in between.
  for (std::size_t i = 0; i < sig.size(); i += dns::kMaxCharacterString) pieces.push_back(sig.substr(i, dns::kMaxCharacterString));
  out.push_back(std::move(pieces));
  return out;
}

// Goes through the whole answer before it verifies anything, so one malformed plain attribute
// rejects the answer even if a valid signed record stands beside it. The values returned come from
// the verified packet alone.
std::expected<EndpointInfo, TxtLookupError> endpoint_info_from_txt_answer(const EndpointId& id, const TxtList& answer) {
  // Holds the first signed record's text. Later ones are skipped and not tried, even if the first
  // fails to verify.
  std::optional<std::string> signed_text;
  for (const auto& record : answer) {
    std::vector<std::uint8_t> joined;
    // Joined as bytes before the conversion to text, so a multi-byte character split across two
    // strings is put together again first.
    for (const auto& s : record.strings) joined.insert(joined.end(), s.begin(), s.end());
    const std::string text = dns::utf8_lossy(joined);
    auto attr_key = text.substr(0, text.find('='));
    if (attr_key == kSignatureAttr) {
      if (!signed_text) signed_text = text.substr(kSignatureAttr.size() + 1);
      continue;
    }
    // The plain attributes must still be well-formed; their values are taken from the signed record only.
    if (auto attr = parse_txt_attr(text); !attr) return std::unexpected(TxtLookupError::parse(std::move(attr.error())));
  }
  if (!signed_text) return std::unexpected(TxtLookupError::unsigned_answer());
  auto payload = codec::base64url::decode(*signed_text);
  // Text that is not valid base64url is reported as Unsigned, the same as a missing record. Verify
  // is kept for a payload that decodes but is refused for this id.
  if (!payload) return std::unexpected(TxtLookupError::unsigned_answer());
  auto packet = signed_packet_from_relay_payload(id, *payload);
  if (!packet) return std::unexpected(TxtLookupError::verify(std::move(packet.error())));
  auto info = signed_packet_to_endpoint_info(*packet);
  if (!info) return std::unexpected(TxtLookupError::parse(std::move(info.error())));
  return std::move(*info);
}

std::string DnsAddressLookupBuilder::debug() const {
  return "DnsAddressLookupBuilder { origin_domain: \"" + origin_domain + "\", dns_resolver: " +
         resolver_setting_debug(dns_resolver) + " }";
}

std::expected<std::unique_ptr<AddressLookup>, BuildError> DnsAddressLookupBuilder::build(const BindView& endpoint) {
  auto resolver = builder_resolver(dns_resolver, endpoint);
  if (!resolver) return std::unexpected(resolver.error());
  // Copies the origin and leaves the builder's own fields as they were, so the builder can be used
  // for another build.
  return std::make_unique<DnsAddressLookup>(origin_domain, std::move(*resolver));
}

std::string DnsAddressLookup::debug() const {
  return "DnsAddressLookup { origin_domain: \"" + origin_domain_ + "\", dns_resolver: " + dns_resolver_->debug() + " }";
}

// Each call gets a stream of its own that shares the resolver. No query is sent before that
// stream's first next().
std::unique_ptr<LookupStream> DnsAddressLookup::resolve(const EndpointId& id) {
  return std::make_unique<DnsLookupStream>(dns_resolver_, origin_domain_, id);
}

}  // namespace zevo::address_lookup
