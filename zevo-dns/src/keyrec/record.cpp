// Building a record from EndpointInfo and reading one back: the parts that need the TXT attributes.
#include "zevo-dns/src/attrs/txt_attrs.hpp"
#include "zevo-dns/src/keyrec/signed_packet.hpp"

namespace zevo {

// Puts each attribute value in its own TXT answer under the signer's record name. The first step
// that fails ends the build with its error, so a partial message is never returned.
std::expected<std::vector<std::uint8_t>, SignedPacketBuildError> record_message(const EndpointInfo& info,
                                                                                const PublicKey& signer,
                                                                                std::uint32_t ttl) {
  const auto attrs = TxtAttrs::from_endpoint_info(info);
  auto name = dns::Name::parse(record_name(signer));
  if (!name) return std::unexpected(SignedPacketBuildError::dns(name.error()));
  dns::Message m;
  m.flags = dns::kFlagResponse;
  // This fixed order decides the order of the answers and so the bytes that get signed.
  for (auto key : {TxtAttr::Relay, TxtAttr::Addr, TxtAttr::UserData})
    for (const auto& value : attrs.get(key)) {
      const std::string s = std::string(txt_attr_text(key)) + "=" + value;
      // One "key=value" text becomes one character-string, so a text over 255 bytes fails here
      // instead of being split.
      auto rdata = dns::txt_rdata(std::span(&s, 1));
      if (!rdata) return std::unexpected(SignedPacketBuildError::dns(rdata.error()));
      m.answers.push_back(dns::Record{*name, static_cast<std::uint16_t>(dns::RecordType::TXT), dns::kClassIn, ttl,
                                      std::move(*rdata)});
    }
  auto bytes = dns::write_message(m, kRecordWriterReserve);
  if (!bytes) return std::unexpected(SignedPacketBuildError::dns(bytes.error()));
  // The limit is inclusive: 1000 bytes pass, 1001 fail. With the 104 bytes in front, the largest
  // record is 1104 bytes.
  if (bytes->size() > kMaxRecordMessage) return std::unexpected(SignedPacketBuildError::too_large(bytes->size()));
  return std::move(*bytes);
}

std::expected<SignedPacket, EncodingError> signed_packet_from_endpoint_info(const EndpointInfo& info,
                                                                           const SecretKey& key, std::uint32_t ttl) {
  const PublicKey signer = key.public_key();
  auto message = record_message(info, signer, ttl);
  if (!message) return std::unexpected(EncodingError(std::move(message.error())));
  // Taken after the message is built, so a failed build uses up no timestamp.
  const std::uint64_t ts = next_record_timestamp();
  // The signature covers this exact `ts`. The reader rebuilds the signed text from the stored
  // timestamp, so the same value must go into the bytes below.
  const auto signature = key.sign(signed_message(ts, *message));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kMinSignedPacket + message->size());
  bytes.insert(bytes.end(), signer.as_bytes().begin(), signer.as_bytes().end());
  bytes.insert(bytes.end(), signature.bytes.begin(), signature.bytes.end());
  // Most significant byte first, which is how SignedPacket::timestamp() reads it back: 0x0102 ends
  // in the bytes 1, 2.
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  bytes.insert(bytes.end(), message->begin(), message->end());
  return SignedPacket(signer, std::move(bytes));
}

std::expected<EndpointInfo, ParseError> signed_packet_to_endpoint_info(const SignedPacket& packet) {
  // The endpoint id comes from the packet's key, not from any text in the message.
  TxtAttrs attrs{packet.public_key(), {}};
  for (const auto& text : signed_packet_txt_strings(packet)) {
    auto attr = parse_txt_attr(text);
    // One malformed attribute fails the whole read, unlike answers that signed_packet_txt_strings
    // has already skipped.
    if (!attr) return std::unexpected(std::move(attr.error()));
    attrs.add(attr->first, std::move(attr->second));
  }
  return txt_attrs_to_endpoint_info(attrs);
}

}  // namespace zevo
