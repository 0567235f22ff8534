/*
 * Runs an HTTP CONNECT proxy for tests, whose answers can be bent by command-line flags. The flags
 * are parsed into a ProxyOptions, the listener is opened from it, and each accepted connection
 * gets its own detached coroutine. That coroutine reads one request, settles on a status, dials
 * the target if the status is 2xx, writes the answer and then copies bytes both ways until both
 * directions end. The coroutines hold a reference to the proxy's options, so these must stay alive
 * and unchanged while a connection is running.
 */
#include "testing/proxy/src/connect_proxy.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "testing/relay/src/events.hpp"
#include "testing/relay/src/relay_options.hpp"
#include "testing/relay/src/relay_server.hpp"
#include "zevo-base/src/codec/base64.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// These overloads let pump half-close either client type: for TLS the shutdown acts on the TCP
// socket beneath the stream.
tcp::socket& tcp_of(tcp::socket& socket) { return socket; }
tcp::socket& tcp_of(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

// Copies one direction until it ends, then half-closes the other side's sending direction.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  std::array<std::uint8_t, 16384> buffer{};
  boost::system::error_code error;
  for (;;) {
    const std::size_t n =
        co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, error));
    // A normal end of stream also arrives as an error (eof), so a clean close and a broken
    // connection leave the loop the same way.
    if (error || n == 0) break;
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(use_awaitable, error));
    if (error) break;
  }
  boost::system::error_code ignored;
  // Only the sending side is shut, so the opposite pump can still deliver a reply after this
  // direction has ended.
  tcp_of(to).shutdown(tcp::socket::shutdown_send, ignored);
}

// Yields a word for the log, so the credentials themselves are not printed; serve also tests it
// for "match". The comparison is exact, scheme included: with require_auth "a:b" only "Basic YTpi"
// matches.
std::string authorization_state(const ProxyOptions& options, const http::request<http::empty_body>& request) {
  const auto it = request.find(http::field::proxy_authorization);
  if (it == request.end()) return "absent";
  if (!options.require_auth) return "present";
  const std::string expected =
      "Basic " + zevo::codec::base64::encode({reinterpret_cast<const std::uint8_t*>(options.require_auth->data()),
                                              options.require_auth->size()});
  return it->value() == expected ? "match" : "mismatch";
}

// Splits "host:port" or "[v6]:port" of a CONNECT target.
std::optional<std::pair<std::string, std::string>> split_target(std::string_view target) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:443" gives
  // "::1" and "443", without the brackets, as the resolver expects.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(target.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, std::string(target.substr(colon + 1))};
}

template <class Client>
asio::awaitable<void> serve(const ProxyOptions& options, std::shared_ptr<Client> client) {
  try {
    // A plain socket has no async_handshake, so this branch must be discarded at compile time for
    // it.
    if constexpr (std::is_same_v<Client, asio::ssl::stream<tcp::socket>>) {
      co_await client->async_handshake(asio::ssl::stream_base::server, use_awaitable);
    }
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    // The read may take in more than the request head; the surplus stays in buffer and is sent
    // upstream once the tunnel is open.
    co_await http::async_read(*client, buffer, request, use_awaitable);
    const std::string target(request.target());
    print_event("connect method={} target={} host={} proxy_connection={} proxy_authorization={}",
                std::string_view(request.method_string()), target, std::string_view(request[http::field::host]),
                std::string_view(request["Proxy-Connection"]), authorization_state(options, request));
    // Both misbehaviours come after the request has been read and logged. Returning releases the
    // client, which closes the connection.
    if (options.close_without_answer) co_return;
    if (options.garbage_answer) {
      const std::string garbage = "this is no HTTP answer\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(garbage), use_awaitable);
      co_return;
    }
    // Later checks override earlier ones: with require_auth set, a GET without credentials becomes
    // 407 and then 405.
    unsigned status = options.status;
    if (options.require_auth && authorization_state(options, request) != "match") status = 407;
    if (request.method() != http::verb::connect) status = 405;
    const auto parts = split_target(target);
    tcp::socket upstream(client->get_executor());
    // The target is dialled before anything is answered, so a bad target, a failed lookup or a
    // failed connect can still turn into 502. With a configured status such as 403 no upstream
    // connection is tried.
    if (status / 100 == 2) {
      // Plain statements around each co_await: g++ 12 mishandles co_await inside a conditional expression.
      boost::system::error_code error;
      tcp::resolver resolver(client->get_executor());
      tcp::resolver::results_type endpoints;
      if (parts) {
        endpoints =
            co_await resolver.async_resolve(parts->first, parts->second, asio::redirect_error(use_awaitable, error));
      }
      if (!parts || error) {
        status = 502;
      } else {
        co_await asio::async_connect(upstream, endpoints, asio::redirect_error(use_awaitable, error));
        if (error) status = 502;
      }
    }
    // The head and the extra bytes leave in one write, so the client reads them together.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                   std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    if (status == 407) head += "Proxy-Authenticate: Basic realm=\"quorvel-test\"\r\n";
    // A 2xx answer gets neither header, because whatever follows its blank line already belongs to
    // the tunnel.
    if (status / 100 != 2) head += "Connection: close\r\nContent-Length: 0\r\n";
    head += "\r\n";
    head.append(options.extra_bytes.begin(), options.extra_bytes.end());
    print_event("answer status={} extra_bytes={}", status, options.extra_bytes.size());
    co_await asio::async_write(*client, asio::buffer(head), use_awaitable);
    if (status / 100 != 2) co_return;

    // Bytes the client sent along with its request must go first, before the pump reads more from
    // the client, or the upstream would miss them.
    if (buffer.size() > 0) {
      co_await asio::async_write(upstream, buffer.data(), use_awaitable);
      buffer.consume(buffer.size());
    }
    using namespace asio::experimental::awaitable_operators;
    // This waits for both directions. A pump swallows its I/O errors and returns normally, so the
    // end of one does not cancel the other.
    co_await (pump(*client, upstream) && pump(upstream, *client));
    print_event("tunnel_closed target={}", target);
  } catch (const boost::system::system_error& error) {
    print_event("proxy_error error=\"{}\"", error.code().message());
  }
}

}  // namespace

std::expected<ProxyOptions, std::string> parse_proxy_options(int argc, char** argv) {
  ProxyOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--tls") {
      options.tls = true;
      continue;
    }
    if (flag == "--close-without-answer") {
      options.close_without_answer = true;
      continue;
    }
    if (flag == "--garbage-answer") {
      options.garbage_answer = true;
      continue;
    }
    // Flags without a value are handled above, so everything from here on consumes the next
    // argument. An unknown flag in last place also ends here, hence the wording.
    if (i + 1 >= argc) return std::unexpected(std::string(flag) + " needs a value (or is unknown)");
    const std::string value = argv[++i];
    if (flag == "--listen") {
      auto endpoint = parse_endpoint(value);
      if (!endpoint) return std::unexpected(endpoint.error());
      options.listen = *endpoint;
    } else if (flag == "--cert-dir") {
      options.cert_dir = value;
    } else if (flag == "--cert-name") {
      options.cert_names.push_back(value);
    } else if (flag == "--status") {
      options.status = static_cast<unsigned>(std::stoul(value));
      if (options.status < 100 || options.status > 999) return std::unexpected("--status: 100 to 999");
    } else if (flag == "--require-auth") {
      options.require_auth = value;
    } else if (flag == "--extra-bytes") {
      auto bytes = parse_hex(value);
      if (!bytes) return std::unexpected(bytes.error());
      options.extra_bytes = std::move(*bytes);
    } else {
      return std::unexpected("unknown flag: " + std::string(flag));
    }
  }
  // Checked after the loop so that the two flags may come in either order.
  if (options.tls && !options.cert_dir) return std::unexpected(std::string("--tls needs --cert-dir"));
  return options;
}

ConnectProxy::ConnectProxy(asio::io_context& io, const ProxyOptions& options, asio::ssl::context* tls)
    : io_(io), options_(options), tls_(tls), acceptor_(io) {}

// Each step runs only if the ones before it succeeded, so the message carries the first error. The
// endpoint returned is the bound one: if port 0 was asked for, it holds the port the system chose.
std::expected<tcp::endpoint, std::string> ConnectProxy::start() {
  boost::system::error_code error;
  acceptor_.open(options_.listen.protocol(), error);
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  // Must be set before bind; it keeps an IPv6 listener from also taking IPv4 connections.
  if (!error && options_.listen.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor_.bind(options_.listen, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("listening on " + url_authority(options_.listen) + ": " + error.message());
  accept_next();
  return acceptor_.local_endpoint();
}

// One accept is pending at a time, and its handler starts the next. The handler captures this, so
// the proxy must outlive it, even after stop.
void ConnectProxy::accept_next() {
  acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
    // A closed acceptor ends the chain; after any other error accepting goes on.
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!error) {
      socket.set_option(tcp::no_delay(true), error);
      if (tls_ != nullptr) {
        auto client = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls_);
        asio::co_spawn(io_, serve(options_, client), asio::detached);
      } else {
        asio::co_spawn(io_, serve(options_, std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
      }
    }
    accept_next();
  });
}

// Closing the acceptor aborts the pending accept; tunnels already running are left to finish by
// themselves.
void ConnectProxy::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace quorvel::testing
