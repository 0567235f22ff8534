#pragma once

// Endpoint ids (Ed25519 public keys), secret keys, signatures and their text forms.
//
// Text forms of an id: Display is 64 lowercase hex characters; the base32 form is 52
// RFC 4648 characters in capitals. `PublicKey::from_str` reads a 64-byte text as lowercase
// hex and anything else as base32 in either case.
//
// Verification is strict: s must be canonical, R and the key must not be of small order
// and the key must be canonically encoded, and [s]B - [k]A must encode to R's bytes.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zevo-base/src/error_meta.hpp"

namespace zevo {

// Why a text or byte string is no `PublicKey`.
class KeyParsingError {
 public:
  enum class Kind { FailedToDecodeHex, FailedToDecodeBase32, InvalidLength, InvalidKeyData };

  explicit KeyParsingError(Kind kind, std::source_location location = std::source_location::current())
      : kind_(kind), meta_{location} {}

  Kind kind() const { return kind_; }
  const Meta& meta() const { return meta_; }
  // "failed to decode hex string", "failed to decode base32 string", "invalid length",
  // "data is not a valid public key".
  std::string_view message() const;
  // The variant name with its origin: "InvalidLength { meta: Meta { location: ... } }".
  std::string debug() const;

  // Errors compare by kind; where they were made does not matter.
  friend bool operator==(const KeyParsingError& a, const KeyParsingError& b) { return a.kind_ == b.kind_; }
  friend bool operator==(const KeyParsingError& a, Kind b) { return a.kind_ == b; }

 private:
  Kind kind_;
  Meta meta_;
};

std::string_view variant_name(KeyParsingError::Kind kind);
std::ostream& operator<<(std::ostream& out, const KeyParsingError& error);

// A signature did not verify. Display "Invalid signature".
class SignatureError {
 public:
  explicit SignatureError(std::source_location location = std::source_location::current()) : meta_{location} {}
  const Meta& meta() const { return meta_; }
  std::string_view message() const { return "Invalid signature"; }
  // "SignatureError { meta: Meta { location: ... } }"
  std::string debug() const;
  friend bool operator==(const SignatureError&, const SignatureError&) { return true; }

 private:
  Meta meta_;
};

std::ostream& operator<<(std::ostream& out, const SignatureError& error);

// An Ed25519 signature: R (32 bytes) then s (32 bytes, little-endian).
struct Signature {
  static constexpr std::size_t length = 64;
  std::array<std::uint8_t, length> bytes{};

  static Signature from_bytes(std::span<const std::uint8_t, length> bytes);
  std::span<const std::uint8_t, 32> r() const { return std::span<const std::uint8_t, 32>(bytes.data(), 32); }
  std::span<const std::uint8_t, 32> s() const { return std::span<const std::uint8_t, 32>(bytes.data() + 32, 32); }
  friend bool operator==(const Signature&, const Signature&) = default;
};

// The 32-byte compressed Edwards point that names an endpoint. A value always decodes to a
// curve point (checked when made); small-order points are valid values but never verify.
class PublicKey {
 public:
  static constexpr std::size_t length = 32;

  // `InvalidKeyData` when the bytes are no curve point.
  static std::expected<PublicKey, KeyParsingError> from_bytes(std::span<const std::uint8_t, length> bytes);
  // Hex when the text is exactly 64 bytes long (lowercase only), base32 otherwise (either case).
  static std::expected<PublicKey, KeyParsingError> from_str(std::string_view text);

  const std::array<std::uint8_t, length>& as_bytes() const { return bytes_; }

  // Display: 64 lowercase hex characters.
  std::string to_string() const;
  // 52 RFC 4648 base32 characters in capitals, no padding.
  std::string to_base32() const;
  // The first 5 bytes as 10 lowercase hex characters, for logs.
  std::string fmt_short() const;
  // "PublicKey(" + hex + ")".
  std::string debug() const;

  // Strict verification of `signature` over `message`.
  std::expected<void, SignatureError> verify(std::span<const std::uint8_t> message, const Signature& signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  friend class SecretKey;
  explicit PublicKey(const std::array<std::uint8_t, length>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, length> bytes_;
};

using EndpointId = PublicKey;

std::ostream& operator<<(std::ostream& out, const PublicKey& key);

// An Ed25519 signing key: the 32-byte seed and the public key derived from it. No text form
// shows the secret; the memory is wiped when the value goes.
class SecretKey {
 public:
  static constexpr std::size_t length = 32;

  // A fresh key from the system's secure random generator.
  static SecretKey generate();
  // The key of a 32-byte seed (as kept in the settings file).
  static SecretKey from_bytes(std::span<const std::uint8_t, length> seed);

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  PublicKey public_key() const { return public_; }
  // The seed; the caller is responsible for keeping it secret.
  std::array<std::uint8_t, length> to_bytes() const;
  // RFC 8032 Ed25519 over the message itself; deterministic, never fails.
  Signature sign(std::span<const std::uint8_t> message) const;
  // "SecretKey(..)".
  std::string debug() const { return "SecretKey(..)"; }

 private:
  SecretKey() : public_(std::array<std::uint8_t, 32>{}) {}
  std::array<std::uint8_t, 64> expanded_{};  // libsodium's form: seed then public key
  PublicKey public_;
};

std::ostream& operator<<(std::ostream& out, const SecretKey& key);

// Initialises libsodium once; every use of it in zevo goes through here first.
void ensure_sodium_ready();

// Bytes of a text, for signing and verifying text messages.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zevo

template <>
struct std::hash<zevo::PublicKey> {
  std::size_t operator()(const zevo::PublicKey& key) const noexcept;
};

// `{}` is Display (hex), `{:?}`-style forms go through debug().
template <>
struct fmt::formatter<zevo::PublicKey> : fmt::formatter<std::string_view> {
  auto format(const zevo::PublicKey& key, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(key.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<zevo::SecretKey> : fmt::formatter<std::string_view> {
  auto format(const zevo::SecretKey& key, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(key.debug(), ctx);
  }
};

template <>
struct fmt::formatter<zevo::KeyParsingError> : fmt::formatter<std::string_view> {
  auto format(const zevo::KeyParsingError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};

template <>
struct fmt::formatter<zevo::SignatureError> : fmt::formatter<std::string_view> {
  auto format(const zevo::SignatureError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
