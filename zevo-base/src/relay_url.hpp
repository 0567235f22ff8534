#pragma once

// The URL of a relay server (or of the record service): a parsed URL, shared and immutable.
// Equal and ordered by its text, byte by byte.

#include <compare>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace zevo {

class RelayUrl {
 public:
  // Parses an absolute URL and normalizes it (lowercase scheme and host, dot segments
  // removed; for http, https, ws and wss an empty path becomes "/" and the default port
  // is dropped). The error is the URL parser's message.
  static std::expected<RelayUrl, std::string> parse(std::string_view text);

  const boost::urls::url& url() const { return *url_; }
  // Display: the URL text, unchanged.
  std::string_view as_str() const { return url_->buffer(); }
  std::string to_string() const { return std::string(as_str()); }
  // "RelayUrl(\"https://relay.example/\")".
  std::string debug() const;
  // "RelayUrl(\n    \"https://relay.example/\",\n)".
  std::string debug_pretty() const;

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.as_str() == b.as_str(); }
  friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) {
    return a.as_str().compare(b.as_str()) <=> 0;
  }

 private:
  explicit RelayUrl(std::shared_ptr<const boost::urls::url> url) : url_(std::move(url)) {}
  std::shared_ptr<const boost::urls::url> url_;
};

std::ostream& operator<<(std::ostream& out, const RelayUrl& url);

}  // namespace zevo

template <>
struct std::hash<zevo::RelayUrl> {
  std::size_t operator()(const zevo::RelayUrl& url) const noexcept { return std::hash<std::string_view>{}(url.as_str()); }
};
