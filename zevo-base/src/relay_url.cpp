/*
 * Parses and normalizes a URL before sharing it as const. Comparison and hashing use the final
 * text, so every rewriting step must come before the object is built.
 */
#include "zevo-base/src/relay_url.hpp"

#include <boost/url/parse.hpp>

namespace zevo {

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  auto url = std::make_shared<boost::urls::url>(*parsed);
  // Lowercased first because the comparisons below are case-sensitive.
  url->normalize_scheme();
  const auto scheme = url->scheme();
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
  if (special) {
    const bool secure = scheme == "https" || scheme == "wss";
    // For https and wss, `:443` and a bare `:` are dropped while `:80` stays.
    if (url->has_port() && (url->port().empty() || url->port() == (secure ? "443" : "80"))) url->remove_port();
    if (url->encoded_path().empty()) url->set_path_absolute(true);
  }
  url->normalize();
  return RelayUrl(std::move(url));
}

std::string RelayUrl::debug() const { return "RelayUrl(\"" + to_string() + "\")"; }

std::string RelayUrl::debug_pretty() const { return "RelayUrl(\n    \"" + to_string() + "\",\n)"; }

std::ostream& operator<<(std::ostream& out, const RelayUrl& url) { return out << url.as_str(); }

}  // namespace zevo
