/*
 * Implements two ways for a client to prove its key. In the challenge exchange the relay sends
 * random-looking bytes, the client signs a message derived from them, and the relay derives the
 * same message to verify. In the header variant both sides hold the same exported bytes: the
 * client signs the first half and sends the second. Decoding checks only the layout and the key,
 * so a decoded value proves nothing until the matching verify function has returned true.
 */
#include "zevo-relay/src/protos/handshake.hpp"

#include <cstring>

#include "zevo-base/src/blake3.hpp"
#include "zevo-base/src/codec/base64.hpp"

namespace zevo::relay {

// Signer and verifier both go through this derivation, so they must agree on the context string.
// Binding the signature to that context keeps it from counting as a signature over the raw
// challenge.
std::array<std::uint8_t, 32> challenge_message(const Challenge& challenge) {
  return blake3::derive_key(CHALLENGE_CONTEXT, challenge);
}

ClientAuth sign_challenge(const SecretKey& key, const Challenge& challenge) {
  const auto message = challenge_message(challenge);
  return ClientAuth{key.public_key(), key.sign(message)};
}

std::vector<std::uint8_t> encode_client_auth(const ClientAuth& auth) {
  const std::uint8_t prefix = SIGNATURE_LENGTH_PREFIX;
  // The spans refer to `auth` and the local prefix; encode_frame copies them before it returns.
  return encode_frame(FrameType::ClientAuth, {std::span<const std::uint8_t>(auth.public_key.as_bytes()),
                                              std::span<const std::uint8_t>(&prefix, 1),
                                              std::span<const std::uint8_t>(auth.signature.bytes)});
}

KeyMaterialClientAuth key_material_client_auth(const SecretKey& key,
                                               std::span<const std::uint8_t, KEY_EXPORT_LENGTH> exported) {
  // The suffix starts out zeroed and is filled by the copy below; it is sent in the clear and is
  // not covered by the signature.
  KeyMaterialClientAuth out{key.public_key(), key.sign(exported.first(16)), {}};
  std::memcpy(out.key_material_suffix.data(), exported.data() + 16, 16);
  return out;
}

std::string encode_client_auth_header(const KeyMaterialClientAuth& auth) {
  std::vector<std::uint8_t> bytes;
  // 32 key bytes, 1 prefix byte, 64 signature bytes and 16 suffix bytes. Unpadded base64 turns the
  // 37 full groups of three into 148 characters and the last two bytes into 3, hence 151.
  bytes.reserve(113);
  bytes.insert(bytes.end(), auth.public_key.as_bytes().begin(), auth.public_key.as_bytes().end());
  bytes.push_back(SIGNATURE_LENGTH_PREFIX);
  bytes.insert(bytes.end(), auth.signature.bytes.begin(), auth.signature.bytes.end());
  bytes.insert(bytes.end(), auth.key_material_suffix.begin(), auth.key_material_suffix.end());
  return codec::base64url::encode(bytes, codec::Padding::None);
}

std::expected<Challenge, DeserializeError> decode_server_challenge(std::span<const std::uint8_t> payload) {
  // Only a short payload fails; bytes after the challenge are ignored.
  if (payload.size() < CHALLENGE_LENGTH) return std::unexpected(DeserializeError{"unexpected end of input"});
  Challenge out;
  std::memcpy(out.data(), payload.data(), out.size());
  return out;
}

std::expected<std::string, DeserializeError> decode_denies_reason(std::span<const std::uint8_t> payload) {
  std::uint64_t length = 0;
  std::size_t i = 0;
  // Each byte adds seven bits, lowest first, until one has its top bit clear. 0xAC 0x02 gives 44 +
  // (2 << 7) = 300.
  for (;; ++i) {
    if (i >= payload.size()) return std::unexpected(DeserializeError{"unexpected end of input"});
    // The tenth byte is shifted by 63, so only its lowest bit still fits in 64 bits.
    if (i == 9 && payload[i] > 1) return std::unexpected(DeserializeError{"varint overflow"});
    length |= std::uint64_t{payload[i] & 0x7fu} << (7 * i);
    if ((payload[i] & 0x80) == 0) break;
    if (i == 9) return std::unexpected(DeserializeError{"varint overflow"});
  }
  const auto rest = payload.subspan(i + 1);
  // Compared in 64 bits before the narrowing cast, and before first(), which must not be asked for
  // more than is there. Bytes after the text are ignored.
  if (length > rest.size()) return std::unexpected(DeserializeError{"unexpected end of input"});
  const auto text = rest.first(static_cast<std::size_t>(length));
  if (auto bad = check_utf8(text)) return std::unexpected(DeserializeError{bad->message()});
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // The body runs once even for 0, which is written as a single zero byte. 300 gives 0xAC, then
  // 0x02.
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

std::vector<std::uint8_t> encode_server_challenge(const Challenge& challenge) {
  return encode_frame(FrameType::ServerChallenge, {std::span<const std::uint8_t>(challenge)});
}

std::vector<std::uint8_t> encode_server_confirms_auth() { return encode_frame(FrameType::ServerConfirmsAuth, {}); }

// The length counts bytes, not characters. The reason is written unchecked, so it must be UTF-8 or
// decode_denies_reason will refuse it.
std::vector<std::uint8_t> encode_server_denies_auth(std::string_view reason) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(FrameType::ServerDeniesAuth)};
  put_leb128(out, reason.size());
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

std::expected<ClientAuth, DeserializeError> decode_client_auth(std::span<const std::uint8_t> payload) {
  // The size test comes first: it keeps index 32 and the fixed slices below within the payload.
  if (payload.size() != 97 || payload[32] != SIGNATURE_LENGTH_PREFIX) {
    return std::unexpected(DeserializeError{"malformed ClientAuth"});
  }
  auto key = PublicKey::from_bytes(payload.first<32>());
  if (!key) return std::unexpected(DeserializeError{std::string(key.error().message())});
  return ClientAuth{*key, Signature::from_bytes(payload.subspan<33, 64>())};
}

bool verify_client_auth(const ClientAuth& auth, const Challenge& challenge) {
  const auto message = challenge_message(challenge);
  return auth.public_key.verify(message, auth.signature).has_value();
}

std::expected<KeyMaterialClientAuth, DeserializeError> decode_client_auth_header(std::string_view value) {
  auto bytes = codec::base64url::decode(value, codec::Padding::None);
  // The order matters here too: decoded at all, then the right size, then the prefix byte.
  if (!bytes || bytes->size() != 113 || (*bytes)[32] != SIGNATURE_LENGTH_PREFIX) {
    return std::unexpected(DeserializeError{"malformed client auth header"});
  }
  const std::span<const std::uint8_t> b(*bytes);
  auto key = PublicKey::from_bytes(b.first<32>());
  if (!key) return std::unexpected(DeserializeError{std::string(key.error().message())});
  KeyMaterialClientAuth out{*key, Signature::from_bytes(b.subspan<33, 64>()), {}};
  std::memcpy(out.key_material_suffix.data(), b.data() + 97, 16);
  return out;
}

bool verify_key_material(const KeyMaterialClientAuth& auth, std::span<const std::uint8_t, KEY_EXPORT_LENGTH> exported) {
  // A differing suffix shows that the two sides did not export the same bytes, so the signature is
  // not even checked. A matching suffix alone proves no key, since it can be read from the header.
  if (std::memcmp(auth.key_material_suffix.data(), exported.data() + 16, 16) != 0) return false;
  return auth.public_key.verify(exported.first(16), auth.signature).has_value();
}

}  // namespace zevo::relay
