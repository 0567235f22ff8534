#pragma once

// The relay's plain HTTP answers: the latency probe's "/ping", the captive-portal check's
// "/generate_204", and 404 for everything else but "/relay".

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/relay/src/relay_options.hpp"

namespace quorvel::testing {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The path of a request target (origin or absolute form) without its query.
std::string_view target_path(const HttpRequest& request);

HttpResponse http_route(const RelayOptions& options, const HttpRequest& request);

}  // namespace quorvel::testing
