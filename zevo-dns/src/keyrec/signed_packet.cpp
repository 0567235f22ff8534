/*
 * Checks signed records that arrive as relay payloads, reads their fields and TXT texts, and
 * supplies the naming, timestamp and signing text that building a record shares. A payload passes
 * size, key, signature and DNS checks in that order before a SignedPacket exists, so later readers
 * rely on its layout. The last issued timestamp is process-wide state, updated atomically. The
 * error classes keep their cause and the place they were raised.
 */
#include "zevo-dns/src/keyrec/signed_packet.hpp"

#include <atomic>
#include <chrono>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-dns/src/dns/utf8.hpp"

namespace zevo {

namespace {
std::atomic<std::uint64_t> g_last_timestamp{0};

// `head` must be an open body ending in ", " or "{ ", such as "TooShort { len: 40, "; the closing
// brace is added here.
std::string with_meta(std::string head, const Meta& meta) { return head + "meta: " + meta.debug() + " }"; }
}  // namespace

// `at` defaults to source_location::current() in the declaration, so it records the caller's line,
// not this one.
SignedPacketBuildError SignedPacketBuildError::dns(dns::CodecError e, std::source_location at) {
  SignedPacketBuildError out(Kind::DnsError, at);
  out.dns_ = e;
  return out;
}
SignedPacketBuildError SignedPacketBuildError::too_large(std::size_t len, std::source_location at) {
  SignedPacketBuildError out(Kind::PacketTooLarge, at);
  out.len_ = len;
  return out;
}
std::string SignedPacketBuildError::message() const {
  if (kind_ == Kind::DnsError) return "DNS encoding error";
  return "DNS packet too large: " + std::to_string(len_) + " bytes (max " + std::to_string(kMaxRecordMessage) + ")";
}
std::vector<std::string> SignedPacketBuildError::causes() const {
  if (dns_) return {dns_->message()};
  return {};
}
std::string SignedPacketBuildError::debug() const {
  // Only dns() makes this kind, and it sets dns_, so the dereference has a value.
  if (kind_ == Kind::DnsError) return with_meta("DnsError { source: " + dns_->debug() + ", ", meta_);
  return with_meta("PacketTooLarge { len: " + std::to_string(len_) + ", ", meta_);
}

std::vector<std::string> EncodingError::causes() const {
  // Outermost first: the build error's own message, then whatever lies beneath it.
  std::vector<std::string> out{source_.message()};
  for (auto& c : source_.causes()) out.push_back(std::move(c));
  return out;
}
std::string EncodingError::debug() const {
  return with_meta("FailedBuildingPacket { source: " + source_.debug() + ", ", meta_);
}

DecodingError DecodingError::too_short(std::size_t len, std::source_location at) {
  DecodingError e(Kind::TooShort, at);
  e.len_ = len;
  return e;
}
DecodingError DecodingError::too_large(std::size_t len, std::source_location at) {
  DecodingError e(Kind::TooLarge, at);
  e.len_ = len;
  return e;
}
// The SignatureError value is dropped; causes() reports a fixed text for this kind instead.
DecodingError DecodingError::signature(SignatureError, std::source_location at) { return DecodingError(Kind::SignatureError, at); }
DecodingError DecodingError::dns(dns::CodecError c, std::source_location at) {
  DecodingError e(Kind::DnsError, at);
  e.dns_ = c;
  return e;
}
DecodingError DecodingError::invalid_key(KeyParsingError k, std::source_location at) {
  DecodingError e(Kind::InvalidKey, at);
  e.key_ = std::move(k);
  return e;
}
std::string DecodingError::message() const {
  switch (kind_) {
    case Kind::TooShort:
      return "Signed packet too short: " + std::to_string(len_) + " bytes (min " + std::to_string(kMinSignedPacket) + ")";
    case Kind::TooLarge:
      return "Signed packet too large: " + std::to_string(len_) + " bytes (max " + std::to_string(kMaxSignedPacket) + ")";
    case Kind::SignatureError: return "Invalid signature";
    case Kind::DnsError: return "DNS decoding error";
    case Kind::InvalidKey: return "Invalid public key";
  }
  // Reached only if kind_ holds no listed value; each case above returns.
  return "";
}
std::vector<std::string> DecodingError::causes() const {
  if (kind_ == Kind::SignatureError) return {"Invalid signature"};
  if (dns_) return {dns_->message()};
  if (key_) return {std::string(key_->message())};
  return {};
}
std::string DecodingError::debug() const {
  switch (kind_) {
    case Kind::TooShort: return with_meta("TooShort { len: " + std::to_string(len_) + ", ", meta_);
    case Kind::TooLarge: return with_meta("TooLarge { len: " + std::to_string(len_) + ", ", meta_);
    case Kind::SignatureError: return with_meta("SignatureError { ", meta_);
    case Kind::DnsError: return with_meta("DnsError { source: " + dns_->debug() + ", ", meta_);
    case Kind::InvalidKey: return with_meta("InvalidKey { source: " + key_->debug() + ", ", meta_);
  }
  return "";
}

std::uint64_t SignedPacket::timestamp() const {
  std::uint64_t ts = 0;
  // Offset 96 follows the 32-byte key and the 64-byte signature. Every packet holds at least 104
  // bytes, so all eight reads stay inside.
  for (int i = 0; i < 8; ++i) ts = (ts << 8) | bytes_[96 + i];
  return ts;
}

std::string record_name(const PublicKey& key) {
  return normalize_record_name(codec::zbase32::encode(key.as_bytes()), kRecordLabel);
}

// With origin "k", "_zevo" becomes "_zevo.k", "_zevo.k." becomes "_zevo.k", and "@" becomes "k".
// The comparison with the origin is case-sensitive.
std::string normalize_record_name(std::string_view origin, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const auto dot = name.rfind('.');
  const auto last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last == origin) return std::string(name);
  if (last.empty() || last == "@") return std::string(origin);
  return std::string(name) + "." + std::string(origin);
}

std::vector<std::uint8_t> signed_message(std::uint64_t timestamp, std::span<const std::uint8_t> message) {
  // For timestamp 7 and a 3-byte message the prefix is "3:seqi7e1:v3:". Signer and verifier both
  // call this function, so any change to the text makes existing signatures fail.
  const std::string head = "3:seqi" + std::to_string(timestamp) + "e1:v" + std::to_string(message.size()) + ":";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::uint64_t next_record_timestamp() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock set before 1970 gives 0 here instead of wrapping to a huge value that later timestamps
  // would have to exceed.
  const std::uint64_t wall = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  std::uint64_t last = g_last_timestamp.load();
  for (;;) {
    // With last = 100, a clock at 250 gives 250, while a clock at 100 or 90 gives 101.
    const std::uint64_t next = wall > last ? wall : last + 1;
    // On failure, `last` is reloaded with the current value and `next` is recomputed, so two
    // threads never return the same timestamp.
    if (g_last_timestamp.compare_exchange_weak(last, next)) return next;
  }
}

std::expected<SignedPacket, DecodingError> signed_packet_from_relay_payload(const PublicKey& key,
                                                                           std::span<const std::uint8_t> payload) {
  const std::size_t total = 32 + payload.size();
  // The reads at offsets 0 to 71 below depend on this check. Errors report the length with the key
  // counted, so a 71-byte payload is reported as 103 bytes.
  if (payload.size() < kMinRelayPayload) return std::unexpected(DecodingError::too_short(total));
  if (payload.size() > kMaxRelayPayload) return std::unexpected(DecodingError::too_large(total));
  // A PublicKey value is always a curve point, so the key check of the bytes already happened when it was made.
  auto checked = PublicKey::from_bytes(std::span<const std::uint8_t, 32>(key.as_bytes().data(), 32));
  if (!checked) return std::unexpected(DecodingError::invalid_key(checked.error()));
  std::uint64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = (ts << 8) | payload[64 + i];
  const auto message = payload.subspan(kMinRelayPayload);
  const auto signature = Signature::from_bytes(std::span<const std::uint8_t, 64>(payload.data(), 64));
  // Runs before parsing, so the DNS parser sees only bytes that the key has signed.
  if (auto ok = checked->verify(signed_message(ts, message), signature); !ok)
    return std::unexpected(DecodingError::signature(ok.error()));
  // The parsed form is discarded; this only establishes that signed_packet_txt_strings can parse
  // the message later.
  if (auto parsed = dns::parse_message(message); !parsed) return std::unexpected(DecodingError::dns(parsed.error()));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  bytes.insert(bytes.end(), key.as_bytes().begin(), key.as_bytes().end());
  // The received bytes are copied as they are, since re-encoding the message could change bytes
  // that the signature covers.
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return SignedPacket(*checked, std::move(bytes));
}

std::vector<std::string> signed_packet_txt_strings(const SignedPacket& packet) {
  std::vector<std::string> out;
  auto message = dns::parse_message(packet.dns_message());
  if (!message) return out;  // checked when the packet was made
  const std::string name = record_name(packet.public_key());
  for (const auto& r : message->answers) {
    // Answers of other types or under other names are passed over without failing the record.
    if (r.type != static_cast<std::uint16_t>(dns::RecordType::TXT) || r.name.to_string() != name) continue;
    auto strings = dns::parse_txt_rdata(r.rdata);
    if (!strings) continue;
    std::vector<std::uint8_t> joined;
    // Joined before the UTF-8 check, because a multi-byte character may be split between two
    // character-strings.
    for (const auto& s : *strings) joined.insert(joined.end(), s.begin(), s.end());
    if (!dns::is_valid_utf8(joined)) continue;
    out.emplace_back(joined.begin(), joined.end());
  }
  return out;
}

}  // namespace zevo
