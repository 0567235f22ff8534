/*
 * Turns bytes and text into curve-checked ids, derives signing keys from seeds, and signs and
 * verifies through libsodium. A text id is decoded by its length and then goes through the same
 * point check as raw bytes. A seed is expanded once into a 64-byte buffer, which signing reads
 * whole and from which the seed is later cut back out. libsodium must be initialised before use:
 * key creation, verification and hashing see to that themselves, while signing relies on its key
 * having been created that way.
 */
#include "zevo-base/src/key.hpp"

#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/hex.hpp"
#include "zevo-base/src/ed25519_point.hpp"

namespace zevo {

void ensure_sodium_ready() {
  // A function-local static is initialised once even when threads race here, and later calls only
  // read it. sodium_init answers 1 when the library was already initialised, so only a negative
  // result is a failure.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

std::string_view variant_name(KeyParsingError::Kind kind) {
  switch (kind) {
    case KeyParsingError::Kind::FailedToDecodeHex: return "FailedToDecodeHex";
    case KeyParsingError::Kind::FailedToDecodeBase32: return "FailedToDecodeBase32";
    case KeyParsingError::Kind::InvalidLength: return "InvalidLength";
    case KeyParsingError::Kind::InvalidKeyData: return "InvalidKeyData";
  }
  // Reached only with a value outside the enumerators. Leaving out a default case lets the
  // compiler warn when a new kind is not handled.
  std::abort();
}

std::string_view KeyParsingError::message() const {
  switch (kind_) {
    case Kind::FailedToDecodeHex: return "failed to decode hex string";
    case Kind::FailedToDecodeBase32: return "failed to decode base32 string";
    case Kind::InvalidLength: return "invalid length";
    case Kind::InvalidKeyData: return "data is not a valid public key";
  }
  std::abort();
}

std::string KeyParsingError::debug() const {
  return fmt::format("{} {{ meta: {} }}", variant_name(kind_), meta_.debug());
}

std::ostream& operator<<(std::ostream& out, const KeyParsingError& error) { return out << error.message(); }

std::string SignatureError::debug() const { return fmt::format("SignatureError {{ meta: {} }}", meta_.debug()); }

std::ostream& operator<<(std::ostream& out, const SignatureError& error) { return out << error.message(); }

Signature Signature::from_bytes(std::span<const std::uint8_t, length> bytes) {
  Signature signature;
  std::memcpy(signature.bytes.data(), bytes.data(), length);
  return signature;
}

std::expected<PublicKey, KeyParsingError> PublicKey::from_bytes(std::span<const std::uint8_t, length> bytes) {
  // The bytes are kept exactly as given. A non-canonical encoding of a curve point is therefore
  // accepted here and is a different key from its canonical twin; verify refuses it later.
  if (!ed25519::is_valid_point(bytes)) return std::unexpected(KeyParsingError(KeyParsingError::Kind::InvalidKeyData));
  std::array<std::uint8_t, length> copy;
  std::memcpy(copy.data(), bytes.data(), length);
  return PublicKey(copy);
}

std::expected<PublicKey, KeyParsingError> PublicKey::from_str(std::string_view text) {
  std::array<std::uint8_t, length> bytes;
  // Length alone picks the format, so 64 characters that would be fine base32 are still read as
  // hex and never retried.
  if (text.size() == 2 * length) {
    if (!codec::hex::decode_into(text, bytes, codec::hex::Case::Lower)) {
      return std::unexpected(KeyParsingError(KeyParsingError::Kind::FailedToDecodeHex));
    }
    return from_bytes(bytes);
  }
  // Only 52 base32 characters carry exactly 32 bytes; the decoder reads either case.
  if (text.size() != 52) return std::unexpected(KeyParsingError(KeyParsingError::Kind::InvalidLength));
  // 52 digits hold 260 bits, 4 more than the key. The length check above guarantees that a
  // successful decode has the 32 bytes copied below.
  const auto decoded = codec::base32::decode(text);
  if (!decoded) return std::unexpected(KeyParsingError(KeyParsingError::Kind::FailedToDecodeBase32));
  std::memcpy(bytes.data(), decoded->data(), length);
  return from_bytes(bytes);
}

std::string PublicKey::to_string() const { return codec::hex::encode(bytes_); }

std::string PublicKey::to_base32() const { return codec::base32::encode(bytes_); }

std::string PublicKey::fmt_short() const { return codec::hex::encode(std::span(bytes_).first(5)); }

std::string PublicKey::debug() const { return "PublicKey(" + to_string() + ")"; }

std::expected<void, SignatureError> PublicKey::verify(std::span<const std::uint8_t> message,
                                                      const Signature& signature) const {
  // Each SignatureError() below takes its source location from the line that creates it, so
  // debug() tells which rule refused the signature although message() is the same for all.
  ensure_sodium_ready();
  // libsodium's verify already refuses these; checking them here keeps the rules ours
  // whatever options the installed library was built with.
  if (!ed25519::is_canonical_scalar(signature.s())) return std::unexpected(SignatureError());
  if (!ed25519::is_valid_point(signature.r())) return std::unexpected(SignatureError());
  // With a small-order key or R, the equation can hold for signatures nobody made with a secret
  // key, so this is checked apart from the equation.
  if (ed25519::has_small_order(signature.r()) || ed25519::has_small_order(bytes_)) {
    return std::unexpected(SignatureError());
  }
  if (!ed25519::is_canonical_point_encoding(bytes_)) return std::unexpected(SignatureError());
  // Cofactorless: the canonical encoding of [s]B - [k]A must equal R's bytes.
  if (crypto_sign_ed25519_verify_detached(signature.bytes.data(), message.data(), message.size(), bytes_.data()) != 0) {
    return std::unexpected(SignatureError());
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const PublicKey& key) { return out << key.to_string(); }

SecretKey SecretKey::generate() {
  ensure_sodium_ready();
  std::array<std::uint8_t, length> seed;
  randombytes_buf(seed.data(), seed.size());
  auto key = from_bytes(seed);
  // from_bytes has copied the seed into the key, so the local copy is wiped before the stack frame
  // goes.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_bytes(std::span<const std::uint8_t, length> seed) {
  ensure_sodium_ready();
  SecretKey key;
  std::array<std::uint8_t, 32> public_bytes;
  // Writes the seed and then the public key into expanded_. Until the next line public_ still
  // holds the zeros of the private constructor.
  crypto_sign_ed25519_seed_keypair(public_bytes.data(), key.expanded_.data(), seed.data());
  key.public_ = PublicKey(public_bytes);
  return key;
}

// Declaring the copy operations and the destructor suppresses implicit moves, so moving a key
// copies it and the source keeps its secret until its own destructor runs.
SecretKey::SecretKey(const SecretKey& other) : expanded_(other.expanded_), public_(other.public_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  expanded_ = other.expanded_;
  public_ = other.public_;
  return *this;
}

// Unlike a plain memset before the end of a lifetime, sodium_memzero is not optimised away.
SecretKey::~SecretKey() { sodium_memzero(expanded_.data(), expanded_.size()); }

std::array<std::uint8_t, SecretKey::length> SecretKey::to_bytes() const {
  std::array<std::uint8_t, length> seed;
  std::memcpy(seed.data(), expanded_.data(), length);
  return seed;
}

Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
  Signature signature;
  // The null argument declines the signature length, which is 64 for Ed25519.
  crypto_sign_ed25519_detached(signature.bytes.data(), nullptr, message.data(), message.size(), expanded_.data());
  return signature;
}

std::ostream& operator<<(std::ostream& out, const SecretKey& key) { return out << key.debug(); }

}  // namespace zevo

// Hashes the 32 key bytes with SipHash. Results hold within one process only, so neither they nor
// a table's iteration order may be stored or compared across runs.
std::size_t std::hash<zevo::PublicKey>::operator()(const zevo::PublicKey& key) const noexcept {
  // Ids come from peers, so tables keyed by them use a keyed hash with a per-process key.
  static const auto hash_key = [] {
    zevo::ensure_sodium_ready();
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<unsigned char, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), key.as_bytes().data(), key.as_bytes().size(), hash_key.data());
  std::size_t value;
  // The digest has 8 bytes, enough to fill a 64-bit size_t.
  std::memcpy(&value, out.data(), sizeof value);
  return value;
}
