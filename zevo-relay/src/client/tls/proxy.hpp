#pragma once

// Reaching the relay through an HTTP/1.1 CONNECT tunnel (RFC 9110 §9.3.6): TCP to the proxy,
// TLS with it unless its scheme is "http", Basic authentication from the URL's user
// information, and the bytes past the proxy's answer kept at the front of the tunnel.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/url/url_view.hpp>

#include "zevo-relay/src/client/errors.hpp"
#include "zevo-relay/src/client/tls/dial.hpp"
#include "zevo-relay/src/client/tls/stream.hpp"

namespace zevo::relay {

using ConnectRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// The CONNECT request for the relay's host and port, or `InvalidUrl` / `InvalidTargetPort`.
std::expected<ConnectRequest, DialError> build_connect_request(boost::urls::url_view proxy_url,
                                                               boost::urls::url_view relay_url);
// The request as logs show it, with the Proxy-Authorization value redacted.
std::string connect_request_debug(const ConnectRequest& request);
// Percent escapes (% and two hex digits) become their bytes; any other % stays.
std::string percent_decode_lenient(std::string_view text);

// The tunnel to the relay through the proxy, or the DialError of the step that failed.
boost::asio::awaitable<std::expected<ByteStream, DialError>> dial_url_proxy(boost::urls::url_view proxy_url,
                                                                           boost::urls::url_view relay_url,
                                                                           boost::asio::ssl::context& tls,
                                                                           std::shared_ptr<HostResolver> resolver,
                                                                           bool prefer_ipv6);

}  // namespace zevo::relay
