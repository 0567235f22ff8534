/*
 * Converts between an endpoint id and its TLS server name; parsing rejects IP addresses first,
 * then checks suffix, label and key in turn.
 */
#include "zevo/src/tls/server_name.hpp"

#include <boost/asio/ip/address.hpp>

#include "zevo-base/src/codec/base32.hpp"

namespace zevo::tls {

std::string server_name(const EndpointId& id) {
  return codec::base32hex::encode(id.as_bytes(), codec::Padding::None, codec::LetterCase::Lower) +
         std::string(server_name_suffix);
}

std::expected<EndpointId, TlsVerifyError> endpoint_id_from_server_name(std::string_view name) {
  using Kind = TlsVerifyError::Kind;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(name), ec);
  if (!ec) return std::unexpected(TlsVerifyError{Kind::UnsupportedNameType});

  // Cutting at the first dot rejects extra labels: "a.b.zevo.invalid" leaves ".b.zevo.invalid",
  // which is not the suffix.
  const auto first_dot = name.find('.');
  if (first_dot == std::string_view::npos || name.substr(first_dot) != server_name_suffix) {
    return std::unexpected(TlsVerifyError{Kind::NotValidForName});
  }
  const auto decoded = codec::base32hex::decode(name.substr(0, first_dot));
  // The length must be checked before the fixed-size span below is built.
  if (!decoded || decoded->size() != PublicKey::length) return std::unexpected(TlsVerifyError{Kind::NotValidForName});
  auto id = PublicKey::from_bytes(std::span<const std::uint8_t, PublicKey::length>(decoded->data(), PublicKey::length));
  if (!id) return std::unexpected(TlsVerifyError{Kind::NotValidForName});
  return *id;
}

}  // namespace zevo::tls
