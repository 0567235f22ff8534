#pragma once

// The authentication frames and the key-export header, for both sides. A client proves it
// holds its endpoint's key either by signing TLS keying material in the upgrade header, or by
// signing the relay's 16-byte challenge in a ClientAuth frame.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zevo-base/src/key.hpp"
#include "zevo-relay/src/protos/common.hpp"
#include "zevo-relay/src/protos/utf8.hpp"

namespace zevo::relay {

// Fixed by the protocol.
inline constexpr std::string_view KEY_EXPORT_LABEL = "zevo-relay handshake v1";
inline constexpr std::size_t KEY_EXPORT_LENGTH = 32;
inline constexpr std::string_view CHALLENGE_CONTEXT = "zevo-relay handshake v1 challenge signature";
inline constexpr std::size_t CHALLENGE_LENGTH = 16;
inline constexpr std::string_view CLIENT_AUTH_HEADER = "x-zevo-relay-client-auth-v1";
inline constexpr std::size_t CLIENT_AUTH_HEADER_LENGTH = 151;  // base64url of 113 bytes, unpadded
inline constexpr std::uint8_t SIGNATURE_LENGTH_PREFIX = 0x40;  // 64, the signature's length in the compact encoding

using Challenge = std::array<std::uint8_t, CHALLENGE_LENGTH>;

// The payload of a ClientAuth frame: key, 0x40, signature (97 bytes).
struct ClientAuth {
  PublicKey public_key;
  Signature signature;
  friend bool operator==(const ClientAuth&, const ClientAuth&) = default;
};

// The content of the key-export header.
struct KeyMaterialClientAuth {
  PublicKey public_key;
  Signature signature;  // over the first 16 exported bytes
  std::array<std::uint8_t, 16> key_material_suffix{};  // the last 16 exported bytes
};

// A payload that does not decode as its frame type requires.
struct DeserializeError {
  std::string text;
  std::string_view message() const { return text; }
};

// --- client side

// The 32 derived bytes that the ClientAuth signature covers.
std::array<std::uint8_t, 32> challenge_message(const Challenge& challenge);
// Signs the challenge with the endpoint's key.
ClientAuth sign_challenge(const SecretKey& key, const Challenge& challenge);
// The whole 98-byte ClientAuth frame.
std::vector<std::uint8_t> encode_client_auth(const ClientAuth& auth);

// The header content from 32 exported bytes (label KEY_EXPORT_LABEL, context the own key).
KeyMaterialClientAuth key_material_client_auth(const SecretKey& key, std::span<const std::uint8_t, KEY_EXPORT_LENGTH> exported);
// The 151-character header value; cannot fail.
std::string encode_client_auth_header(const KeyMaterialClientAuth& auth);

// The challenge of a ServerChallenge payload: its first 16 bytes; shorter is an error.
std::expected<Challenge, DeserializeError> decode_server_challenge(std::span<const std::uint8_t> payload);
// The reason of a ServerDeniesAuth payload: LEB128 length (at most ten bytes), then UTF-8.
std::expected<std::string, DeserializeError> decode_denies_reason(std::span<const std::uint8_t> payload);

// --- relay side

std::vector<std::uint8_t> encode_server_challenge(const Challenge& challenge);
std::vector<std::uint8_t> encode_server_confirms_auth();
std::vector<std::uint8_t> encode_server_denies_auth(std::string_view reason);
// The ClientAuth payload (after the type byte); exactly 97 bytes with a valid key.
std::expected<ClientAuth, DeserializeError> decode_client_auth(std::span<const std::uint8_t> payload);
// True when the signature covers this challenge under the claimed key.
bool verify_client_auth(const ClientAuth& auth, const Challenge& challenge);
// Reads a header value; the relay then checks it against its own export with `verify_key_material`.
std::expected<KeyMaterialClientAuth, DeserializeError> decode_client_auth_header(std::string_view value);
// True when the header was made from these exported bytes (context: the header's public key).
bool verify_key_material(const KeyMaterialClientAuth& auth, std::span<const std::uint8_t, KEY_EXPORT_LENGTH> exported);

// Unsigned LEB128, as the compact encoding writes lengths.
void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t value);

}  // namespace zevo::relay
