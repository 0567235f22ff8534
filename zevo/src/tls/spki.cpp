/*
 * Converts between a 32-byte Ed25519 key and its fixed DER form, a constant prefix followed by the
 * key: 12 + 32 = 44 bytes.
 */
#include "zevo/src/tls/spki.hpp"

#include <algorithm>
#include <cstring>

namespace zevo::tls {

std::array<std::uint8_t, spki_length> subject_public_key_info(const PublicKey& key) {
  std::array<std::uint8_t, spki_length> der;
  std::ranges::copy(spki_prefix, der.begin());
  std::ranges::copy(key.as_bytes(), der.begin() + spki_prefix.size());
  return der;
}

std::expected<std::array<std::uint8_t, 32>, TlsVerifyError> parse_subject_public_key_info(
    std::span<const std::uint8_t> der) {
  // The length test comes first, so the comparison and the copy below never read past the input.
  if (der.size() != spki_length || !std::equal(spki_prefix.begin(), spki_prefix.end(), der.begin())) {
    return std::unexpected(TlsVerifyError{TlsVerifyError::Kind::BadEncoding});
  }
  std::array<std::uint8_t, 32> key;
  std::memcpy(key.data(), der.data() + spki_prefix.size(), key.size());
  return key;
}

}  // namespace zevo::tls
