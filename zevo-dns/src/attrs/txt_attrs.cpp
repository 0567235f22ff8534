/*
 * Sorts the addresses and user data of an EndpointInfo into text values per key, and rebuilds an
 * EndpointInfo from such values. On the way in, endpoint_id_from_txt_name takes the endpoint id
 * from the record name, parse_txt_attr splits one string into key and value, and
 * txt_attrs_to_endpoint_info turns the collected values back into addresses. socket_addr_text and
 * parse_socket_addr are the two directions for IP addresses. A bad name or key is reported as a
 * ParseError, while a bad value is dropped.
 */
#include "zevo-dns/src/attrs/txt_attrs.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "zevo-base/src/codec/base32.hpp"

namespace zevo {

std::string_view txt_attr_text(TxtAttr attr) {
  switch (attr) {
    case TxtAttr::Relay: return "relay";
    case TxtAttr::Addr: return "addr";
    case TxtAttr::UserData: return "user-data";
  }
  return "";
}

// As in the other factories, the default for at is evaluated at the call, so the error records
// where it was made.
ParseError ParseError::unexpected_format(std::string s, std::source_location at) {
  ParseError e(Kind::UnexpectedFormat, at);
  e.text_ = std::move(s);
  return e;
}
ParseError ParseError::attr_from_string(std::string key, std::source_location at) {
  ParseError e(Kind::AttrFromString, at);
  e.text_ = std::move(key);
  return e;
}
ParseError ParseError::num_labels(std::size_t n, std::source_location at) {
  ParseError e(Kind::NumLabels, at);
  e.num_labels_ = n;
  return e;
}
ParseError ParseError::not_an_zevo_record(std::string label, std::source_location at) {
  ParseError e(Kind::NotAnZevoRecord, at);
  e.text_ = std::move(label);
  return e;
}
ParseError ParseError::decoding_error(KeyParsingError source, std::source_location at) {
  ParseError e(Kind::DecodingError, at);
  e.key_error_ = std::move(source);
  return e;
}

std::string ParseError::message() const {
  switch (kind_) {
    case Kind::UnexpectedFormat: return "Expected format `key=value`, received `" + text_ + "`";
    // The key is left out of this text; text() and debug() still give it.
    case Kind::AttrFromString: return "Could not convert key to Attr";
    case Kind::NumLabels: return "Expected 2 labels, received " + std::to_string(num_labels_);
    case Kind::Utf8: return "Could not parse labels";
    case Kind::NotAnZevoRecord: return "Record is not an `zevo` record, expected `_zevo`, got `" + text_ + "`";
    case Kind::DecodingError: return "ParseError::DecodingError";
  }
  return "";
}

std::vector<std::string> ParseError::causes() const {
  if (key_error_) return {std::string(key_error_->message())};
  return {};
}

std::string ParseError::debug() const {
  // Indexed by the number of the Kind, so the order must match the enum: NumLabels is 2 and picks
  // the third name.
  static constexpr const char* names[] = {"UnexpectedFormat", "AttrFromString", "NumLabels",
                                          "Utf8", "NotAnZevoRecord", "DecodingError"};
  std::string fields;
  switch (kind_) {
    case Kind::UnexpectedFormat: fields = "s: \"" + text_ + "\", "; break;
    case Kind::AttrFromString: fields = "key: \"" + text_ + "\", "; break;
    case Kind::NumLabels: fields = "num_labels: " + std::to_string(num_labels_) + ", "; break;
    case Kind::NotAnZevoRecord: fields = "label: \"" + text_ + "\", "; break;
    // key_error_ is read unchecked: decoding_error is the one factory that sets this kind, and it
    // fills the field too.
    case Kind::DecodingError: fields = "source: " + key_error_->debug() + ", "; break;
    case Kind::Utf8: break;
  }
  return std::string(names[static_cast<int>(kind_)]) + " { " + fields + "meta: " + meta_.debug() + " }";
}

std::string socket_addr_text(const UdpAddr& addr) {
  const auto ip = addr.address();
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(addr.port());
  // inet_ntop gives the RFC 5952 form; the scope id is written as its number (asio would write an interface name).
  auto v6 = ip.to_v6();
  const auto scope = v6.scope_id();
  // Cleared so that to_string adds no scope of its own. Address fe80::1 with scope 3 and port 443
  // gives "[fe80::1%3]:443"; scope 0 is not written.
  v6.scope_id(0);
  return "[" + v6.to_string() + (scope ? "%" + std::to_string(scope) : std::string()) + "]:" + std::to_string(addr.port());
}

std::optional<UdpAddr> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:80" the match is at 4, so the host is the 3 characters from 1 and the port starts
    // at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port cannot be told from
    // the last group, as in "::1:80".
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::uint16_t p = 0;
  if (port.empty() || port.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars reports 70000 as out of range for 16 bits, and the end check refuses trailing text
  // such as "80x".
  if (ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  boost::system::error_code err;
  const auto ip = boost::asio::ip::make_address(std::string(host), err);
  if (err) return std::nullopt;
  if (text.front() == '[' ? !ip.is_v6() : !ip.is_v4()) return std::nullopt;
  return UdpAddr(ip, p);
}

TxtAttrs TxtAttrs::from_endpoint_info(const EndpointInfo& info) {
  TxtAttrs attrs{info.endpoint_id, {}};
  for (const auto& a : info.data.addrs) {
    // IP and custom addresses share the addr key, so a reader can tell them apart only by the form
    // of the value.
    if (const auto* r = a.as_relay()) attrs.add(TxtAttr::Relay, r->to_string());
    else if (const auto* ip = a.as_ip()) attrs.add(TxtAttr::Addr, socket_addr_text(*ip));
    else if (const auto* c = a.as_custom()) attrs.add(TxtAttr::Addr, c->to_string());
  }
  if (info.data.user_data) attrs.add(TxtAttr::UserData, info.data.user_data->text);
  return attrs;
}

std::expected<std::pair<TxtAttr, std::string>, ParseError> parse_txt_attr(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::unexpected(ParseError::unexpected_format(std::string(text)));
  const auto key = text.substr(0, eq);
  for (auto attr : {TxtAttr::Relay, TxtAttr::Addr, TxtAttr::UserData})
    if (key == txt_attr_text(attr)) return std::pair{attr, std::string(text.substr(eq + 1))};
  // An empty key, as in "=x", also ends here, with an empty text.
  return std::unexpected(ParseError::attr_from_string(std::string(key)));
}

EndpointInfo txt_attrs_to_endpoint_info(const TxtAttrs& attrs) {
  EndpointInfo info{attrs.endpoint_id, {}};
  const auto& user = attrs.get(TxtAttr::UserData);
  // Only the first user-data value counts. If it is too long it is dropped whole, and a later one
  // is not tried.
  if (!user.empty() && user.front().size() <= kMaxUserDataLength) info.data.user_data = UserData{user.front()};
  std::vector<TransportAddr> addrs;
  for (const auto& v : attrs.get(TxtAttr::Relay))
    if (auto url = RelayUrl::parse(v)) addrs.push_back(TransportAddr::relay(std::move(*url)));
  for (const auto& v : attrs.get(TxtAttr::Addr)) {
    // The socket form is tried first, so a value that reads as ip:port never reaches the custom
    // parser.
    if (auto ip = parse_socket_addr(v)) addrs.push_back(TransportAddr::ip(*ip));
    else if (auto custom = CustomAddr::parse(v)) addrs.push_back(TransportAddr::custom(std::move(*custom)));
  }
  info.data.addrs = EndpointData::dedup(addrs);
  return info;
}

std::expected<EndpointId, ParseError> endpoint_id_from_txt_name(std::string_view name) {
  std::vector<std::string_view> labels;
  // Empty labels are kept: an empty name gives one label and "_zevo.k." gives three. The views
  // point into name, so nothing is copied.
  for (std::size_t start = 0;;) {
    const auto dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Labels after the second are the origin and are not looked at.
  if (labels.size() < 2) return std::unexpected(ParseError::num_labels(labels.size()));
  if (labels[0] != kRecordLabel) return std::unexpected(ParseError::not_an_zevo_record(std::string(labels[0])));
  auto bytes = codec::zbase32::decode(labels[1]);
  if (!bytes) return std::unexpected(ParseError::decoding_error(KeyParsingError(KeyParsingError::Kind::FailedToDecodeBase32)));
  // Must come before the span below, which takes 32 bytes from a bare pointer and cannot check the
  // length itself.
  if (bytes->size() != PublicKey::length)
    return std::unexpected(ParseError::decoding_error(KeyParsingError(KeyParsingError::Kind::InvalidLength)));
  auto key = PublicKey::from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  if (!key) return std::unexpected(ParseError::decoding_error(key.error()));
  return *key;
}

}  // namespace zevo
