#include "zevo/src/tls/verifier.hpp"

#include <algorithm>
#include <array>

#include "zevo/src/tls/server_name.hpp"
#include "zevo/src/tls/spki.hpp"

namespace zevo::tls {

namespace {
constexpr std::array<std::uint16_t, 1> schemes = {ed25519_scheme};
}

std::expected<void, TlsVerifyError> Ed25519Algorithm::verify_signature(std::span<const std::uint8_t> public_key,
                                                                       std::span<const std::uint8_t> message,
                                                                       std::span<const std::uint8_t> signature) {
  const TlsVerifyError bad{TlsVerifyError::Kind::BadSignature};
  if (public_key.size() != PublicKey::length || signature.size() != Signature::length) return std::unexpected(bad);
  const auto key = PublicKey::from_bytes(std::span<const std::uint8_t, PublicKey::length>(public_key.data(), 32));
  if (!key) return std::unexpected(bad);
  const auto sig = Signature::from_bytes(std::span<const std::uint8_t, Signature::length>(signature.data(), 64));
  if (!key->verify(message, sig)) return std::unexpected(bad);
  return {};
}

std::span<const std::uint8_t> Ed25519Algorithm::public_key_algorithm_id() { return ed25519_algorithm_id; }
std::span<const std::uint8_t> Ed25519Algorithm::signature_algorithm_id() { return ed25519_algorithm_id; }

std::expected<void, TlsVerifyError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                           CertificateBytes certificate, std::uint16_t scheme,
                                                           std::span<const std::uint8_t> signature) {
  if (scheme != ed25519_scheme) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::UnsupportedSignatureScheme});
  const auto key = parse_subject_public_key_info(certificate);
  if (!key) return std::unexpected(key.error());
  return Ed25519Algorithm::verify_signature(*key, message, signature);
}

std::expected<void, TlsVerifyError> verify_tls12_signature() {
  return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::Tls12NotOffered});
}

std::span<const std::uint16_t> supported_verify_schemes() { return schemes; }

std::expected<void, TlsVerifyError> ServerCertificateVerifier::verify_server_certificate(
    CertificateBytes end_entity, std::span<const CertificateBytes> intermediates, std::string_view name) const {
  const auto expected = endpoint_id_from_server_name(name);
  if (!expected) return std::unexpected(expected.error());
  if (!intermediates.empty()) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::UnknownIssuer});
  const auto want = subject_public_key_info(*expected);
  if (!std::ranges::equal(end_entity, want)) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::UnknownIssuer});
  return {};
}

std::expected<void, TlsVerifyError> ClientCertificateVerifier::verify_client_certificate(
    CertificateBytes, std::span<const CertificateBytes> intermediates) const {
  if (!intermediates.empty()) return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::UnknownIssuer});
  return {};
}

bool ZevoSecretKey::can_sign_for(std::span<const std::uint16_t> offered_schemes) const {
  return std::ranges::find(offered_schemes, ed25519_scheme) != offered_schemes.end();
}

std::string ZevoSecretKey::debug() const { return "ZevoSecretKey { key: " + key.debug() + " }"; }

}  // namespace zevo::tls
