// The HTTP client bound to one record service, and the error of record service operations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "zevo-base/src/error_meta.hpp"
#include "zevo-base/src/relay_url.hpp"
#include "zevo-dns/src/dns/http_client.hpp"
#include "zevo-dns/src/dns/resolver.hpp"
#include "zevo-dns/src/keyrec/signed_packet.hpp"
#include "zevo/src/address_lookup/address_lookup.hpp"

namespace zevo::address_lookup {

class KeyrecError {
 public:
  enum class Kind { Encoding, PublicKey, Verify, InvalidRelayUrl, HttpSend, HttpRequest, HttpPayload };

  static KeyrecError encoding(EncodingError e, std::source_location at = std::source_location::current());
  static KeyrecError verify(DecodingError e, std::source_location at = std::source_location::current());
  static KeyrecError invalid_relay_url(RelayUrl url, std::source_location at = std::source_location::current());
  static KeyrecError http_send(std::string cause, std::source_location at = std::source_location::current());
  static KeyrecError http_request(unsigned status, std::source_location at = std::source_location::current());
  static KeyrecError http_payload(std::string cause, std::source_location at = std::source_location::current());

  Kind kind() const { return kind_; }
  unsigned status() const { return status_; }
  // "EncodingError", "Invalid public key", "Packet failed to verify", "Invalid relay URL",
  // "Error sending http request", "Error resolving http request", "Http payload error".
  std::string message() const;
  std::vector<std::string> causes() const { return causes_; }
  std::string debug() const;

 private:
  KeyrecError(Kind k, std::source_location at) : kind_(k), meta_{at} {}
  // The HTTP client's errors travel as their text.
  static KeyrecError with_text_cause(Kind kind, std::string cause, std::source_location at);
  Kind kind_;
  unsigned status_ = 0;
  std::vector<std::string> causes_;
  std::string source_debug_;
  std::optional<RelayUrl> url_;
  Meta meta_;
};

// Our choice, for every record service request (none is set by the service's protocol).
struct KeyrecLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds whole{30'000};
};

class KeyrecRelayClient {
 public:
  // Never fails: a proxy URL that cannot be used is logged and skipped.
  KeyrecRelayClient(RelayUrl url, dns::WebTlsConfig tls, std::shared_ptr<DnsResolver> resolver,
                    std::optional<std::string> proxy_url, KeyrecLimits limits = {});

  const RelayUrl& url() const { return url_; }
  // The service URL with the key's z-base-32 text as one more path segment; none when the URL takes none.
  std::optional<std::string> record_url(const PublicKey& key) const;

  // PUT of the record's relay payload; success is a 2xx status.
  boost::asio::awaitable<std::expected<void, KeyrecError>> put(const SignedPacket& packet) const;
  // GET of the key's record, checked against the key.
  boost::asio::awaitable<std::expected<SignedPacket, KeyrecError>> get(const PublicKey& key) const;

  std::string debug() const;

 private:
  struct Target;
  boost::asio::awaitable<std::expected<dns::HttpResponse, KeyrecError>> exchange(const PublicKey& key, std::string method,
                                                                                 std::vector<std::uint8_t> body,
                                                                                 std::size_t max_body) const;
  RelayUrl url_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<DnsResolver> resolver_;
  std::optional<RelayUrl> proxy_;
  KeyrecLimits limits_;
};

// The client a record-service builder makes at bind: the builder's resolver or the endpoint's, and the
// endpoint's proxy and web trust anchors (the builder's own proxy setting is never used).
std::expected<std::shared_ptr<const KeyrecRelayClient>, BuildError> keyrec_client_for(
    const RelayUrl& url, const std::shared_ptr<DnsResolver>& own_resolver, const BindView& endpoint, KeyrecLimits limits);

// "Some(\"<url>\")" or "None".
std::string proxy_setting_debug(const std::optional<std::string>& proxy_url);

}  // namespace zevo::address_lookup
