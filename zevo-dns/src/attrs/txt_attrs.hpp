// The TXT attributes of an endpoint record ("relay=<url>", "addr=<socket or custom address>",
// "user-data=<text>") and their conversion from and to EndpointInfo.
#pragma once

#include <array>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zevo-base/src/error_meta.hpp"
#include "zevo-base/src/key.hpp"
#include "zevo-dns/src/keyrec/endpoint_info.hpp"

namespace zevo {

// Fixed by the record format.
inline constexpr std::string_view kRecordLabel = "_zevo";

// In their sort order.
enum class TxtAttr { Relay, Addr, UserData };
std::string_view txt_attr_text(TxtAttr attr);

class ParseError {
 public:
  enum class Kind { UnexpectedFormat, AttrFromString, NumLabels, Utf8, NotAnZevoRecord, DecodingError };

  static ParseError unexpected_format(std::string s, std::source_location at = std::source_location::current());
  static ParseError attr_from_string(std::string key, std::source_location at = std::source_location::current());
  static ParseError num_labels(std::size_t n, std::source_location at = std::source_location::current());
  static ParseError not_an_zevo_record(std::string label, std::source_location at = std::source_location::current());
  static ParseError decoding_error(KeyParsingError source, std::source_location at = std::source_location::current());

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // UnexpectedFormat: the text; AttrFromString: the key; NotAnZevoRecord: the label
  std::size_t num_labels() const { return num_labels_; }
  std::string message() const;
  std::vector<std::string> causes() const;
  std::string debug() const;

 private:
  ParseError(Kind k, std::source_location at) : kind_(k), meta_{at} {}
  Kind kind_;
  std::string text_;
  std::size_t num_labels_ = 0;
  std::optional<KeyParsingError> key_error_;
  Meta meta_;
};

// The endpoint id and the values of each key in the order added; iterates relay, addr, user-data.
struct TxtAttrs {
  EndpointId endpoint_id;
  std::array<std::vector<std::string>, 3> values;

  void add(TxtAttr key, std::string value) { values[static_cast<int>(key)].push_back(std::move(value)); }
  const std::vector<std::string>& get(TxtAttr key) const { return values[static_cast<int>(key)]; }

  static TxtAttrs from_endpoint_info(const EndpointInfo& info);
};

// "key=value", split at the first "=". The key must be one of the three, byte for byte.
std::expected<std::pair<TxtAttr, std::string>, ParseError> parse_txt_attr(std::string_view text);

// Never fails: values that cannot be read are dropped.
EndpointInfo txt_attrs_to_endpoint_info(const TxtAttrs& attrs);

// "_zevo.<z-base-32 key>[.origin...]" to the key it names.
std::expected<EndpointId, ParseError> endpoint_id_from_txt_name(std::string_view name);

// The text form of a socket address in a record: a.b.c.d:port, [v6%scope]:port.
std::string socket_addr_text(const UdpAddr& addr);
std::optional<UdpAddr> parse_socket_addr(std::string_view text);

}  // namespace zevo
