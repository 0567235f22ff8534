// DNS over HTTPS to a server on loopback: the answer is taken only when the server's certificate carries the
// name of the name-server entry and chains to the trust anchors handed in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <thread>

#include "zevo-dns/src/dns/message.hpp"
#include "zevo-dns/src/dns/resolver.hpp"
#include "zevo-dns/src/dns/system_config.hpp"

namespace zevo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Reads a fixture from the test TLS directory. The result is unwrapped unchecked, so the
// certificate files must be present there.
std::string file(const std::string& name) { return dns::read_text_file(std::string(QUORVEL_DNS_TLS) + "/" + name).value(); }

// Answers every POST /dns-query with 192.0.2.53 for the asked name.
class DohServer {
 public:
  // Port 0 lets the system pick a free port, which port() reports afterwards. The acceptor is
  // already listening when the constructor ends, so a client may connect before the accept loop
  // has run.
  DohServer() : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    const auto cert = file("server.pem"), key = file("server.key");
    tls_.use_certificate_chain(asio::buffer(cert));
    tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    // Queued before the thread starts, because run() returns at once on a context that has no
    // work.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DohServer() {
    // The accept loop never ends by itself, so the context is stopped first to make run() return.
    // The join must finish before the members are destroyed, as the thread still uses them.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int answered() const { return answered_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  // Serves one request per connection. A client that breaks off the TLS handshake ends this at the
  // first check, so it never reaches the counter.
  asio::awaitable<void> serve(tcp::socket s) {
    asio::ssl::stream<tcp::socket> stream(std::move(s), tls_);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    boost::beast::flat_buffer buffer;
    http::request<http::vector_body<std::uint8_t>> req;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto q = dns::parse_message(req.body());
    if (!q || req.target() != "/dns-query") co_return;
    dns::Message r;
    // The id and questions are copied from the query so that the reply matches it.
    r.id = q->id;
    r.flags = dns::kFlagResponse;
    r.questions = q->questions;
    r.answers.push_back(dns::Record{q->questions[0].name, 1, 1, 60, {192, 0, 2, 53}});
    http::response<http::vector_body<std::uint8_t>> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/dns-message");
    res.body() = dns::write_message(r).value();
    // Derives the length header from the body, so it has to come after the body is set.
    res.prepare_payload();
    // Counted before the write, so a client holding the answer already sees the raised count.
    ++answered_;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Folds each outcome into one string: the first address, "none" for an empty answer, or the error
// message with its first cause. The connection goes to loopback whatever the name; server_name is
// what the certificate is checked against.
std::string lookup(const std::string& server_name, std::uint16_t port) {
  DnsResolverConfig c;
  c.tls_client_config = dns::WebTlsConfig{file("ca.pem")};
  c.nameservers.push_back(NameServer{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                     NameServer::Transport::Https, server_name});
  auto resolver = dns_resolver_new(c);
  asio::io_context io;
  auto fut = asio::co_spawn(io, resolver->lookup_ipv4("host.example", 3s), asio::use_future);
  // Returns once the lookup coroutine has finished, so get() below does not block.
  io.run();
  auto r = fut.get();
  if (!r) return r.error().message() + (r.error().causes().empty() ? "" : ": " + r.error().causes().front());
  return r->empty() ? "none" : r->front().to_string();
}

// Both lookups reach the same server and certificate, and just the expected name differs. The
// count staying at 1 shows that the second lookup failed before a query was answered.
TEST(DnsOverHttps, TheServersNameIsVerified) {
  DohServer server;
  EXPECT_EQ(lookup("doh.test", server.port()), "192.0.2.53");
  EXPECT_EQ(server.answered(), 1);
  const auto wrong = lookup("other.test", server.port());
  EXPECT_EQ(wrong.rfind("Failed to resolve: transport failure: TLS failure", 0), 0u) << wrong;
  EXPECT_EQ(server.answered(), 1);
}

}  // namespace
}  // namespace zevo
