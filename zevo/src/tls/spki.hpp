#pragma once

// The raw public key form of an Ed25519 key (RFC 7250, RFC 8410): a 44-byte DER
// SubjectPublicKeyInfo, used as the certificate on both sides.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "zevo-base/src/key.hpp"
#include "zevo/src/tls/tls_error.hpp"

namespace zevo::tls {

inline constexpr std::size_t spki_length = 44;

// SEQUENCE(42) { SEQUENCE(5) { OID 1.3.101.112 }, BIT STRING(33, 0 unused bits) }.
inline constexpr std::array<std::uint8_t, 12> spki_prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// The Ed25519 algorithm identifier as the signature algorithm reports it: the OID alone.
inline constexpr std::array<std::uint8_t, 5> ed25519_algorithm_id = {0x06, 0x03, 0x2b, 0x65, 0x70};

// TLS SignatureScheme ed25519 (RFC 8446 section 4.2.3).
inline constexpr std::uint16_t ed25519_scheme = 0x0807;

std::array<std::uint8_t, spki_length> subject_public_key_info(const PublicKey& key);

// The 32 key bytes of an exact 44-byte Ed25519 SubjectPublicKeyInfo; anything else
// (other length, other algorithm, parameters, unused bits) is `BadEncoding`.
std::expected<std::array<std::uint8_t, 32>, TlsVerifyError> parse_subject_public_key_info(
    std::span<const std::uint8_t> der);

}  // namespace zevo::tls
