#pragma once

// Loopback fixtures for the client: a TCP listener on 127.0.0.1 that hands every accepted
// connection to a scripted coroutine, a self-signed certificate for 127.0.0.1 made at run
// time, and the raw HTTP and WebSocket pieces a scripted relay or proxy needs.

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "rt/runtime.hpp"
#include "zevo-base/src/codec/base64.hpp"

namespace zevo::relay::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

inline asio::ip::address loopback_address() { return asio::ip::make_address("127.0.0.1"); }

// Accepts on 127.0.0.1 (an ephemeral port) until destroyed; every connection runs `serve`.
class LoopbackServer {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket)>;
  LoopbackServer(quorvel::rt::Runtime& runtime, Serve serve)
      : state_(std::make_shared<State>(runtime.context(), std::move(serve))) {
    asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
  }
  ~LoopbackServer() {
    std::promise<void> closed;
    asio::post(state_->acceptor.get_executor(), [state = state_, &closed] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
  }

 private:
  struct State {
    // The acceptor lives on a strand: the close from the destructor must not run on one worker
    // while the accept loop re-arms on another.
    State(asio::io_context& io, Serve s)
        : io(io.get_executor()), acceptor(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          serve(std::move(s)) {}
    asio::any_io_executor io;  // accepted connections run here, each on a strand of its own
    tcp::acceptor acceptor;
    Serve serve;
    mutable std::mutex mutex;  // guards accepted
    int accepted = 0;
  };
  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await state->acceptor.async_accept(asio::make_strand(state->io),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(state->mutex);
        ++state->accepted;
      }
      asio::co_spawn(socket.get_executor(), state->serve(std::move(socket)), asio::detached);
    }
  }
  std::shared_ptr<State> state_;
  std::uint16_t port_ = state_->acceptor.local_endpoint().port();
};

// Reads up to and including the blank line that ends an HTTP head; the rest stays in `extra`.
template <class Stream>
asio::awaitable<std::string> read_head(Stream& stream, std::string& extra) {
  std::string data = std::move(extra);
  extra.clear();
  char buffer[2048];
  while (data.find("\r\n\r\n") == std::string::npos) {
    boost::system::error_code ec;
    auto n = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::string();
    data.append(buffer, n);
  }
  const auto end = data.find("\r\n\r\n") + 4;
  extra = data.substr(end);
  co_return data.substr(0, end);
}

// The value of the first header `name` (case-insensitive), or none.
inline std::optional<std::string> header_value(const std::string& head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const auto start = pos + 2;
    const auto end = head.find("\r\n", start);
    const auto line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

// RFC 6455 §4.2.2: base64 of SHA-1 of the key and the fixed GUID.
inline std::string websocket_accept(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return codec::base64::encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// One unmasked binary frame from the server (payload below 64 KiB).
inline std::string server_frame(const std::vector<std::uint8_t>& payload) {
  std::string out{static_cast<char>(0x82)};
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  out.append(payload.begin(), payload.end());
  return out;
}

// Reads one masked client frame and returns its payload (empty on error).
template <class Stream>
asio::awaitable<std::vector<std::uint8_t>> read_client_frame(Stream& stream, std::string& extra) {
  auto need = [&](std::size_t n) -> asio::awaitable<bool> {
    char buffer[4096];
    while (extra.size() < n) {
      boost::system::error_code ec;
      auto got = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      extra.append(buffer, got);
    }
    co_return true;
  };
  if (!co_await need(2)) co_return std::vector<std::uint8_t>{};
  std::size_t length = static_cast<std::uint8_t>(extra[1]) & 0x7f;
  std::size_t header = 2;
  if (length == 126) {
    if (!co_await need(4)) co_return std::vector<std::uint8_t>{};
    length = (static_cast<std::uint8_t>(extra[2]) << 8) | static_cast<std::uint8_t>(extra[3]);
    header = 4;
  }
  if (!co_await need(header + 4 + length)) co_return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> payload(length);
  for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(extra[header + 4 + i] ^ extra[header + (i % 4)]);
  extra.erase(0, header + 4 + length);
  co_return payload;
}

// A self-signed certificate (and its key) for 127.0.0.1 and "localhost", in a fresh folder.
struct TestCertificate {
  std::filesystem::path dir;
  std::filesystem::path cert;
  std::filesystem::path key;

  explicit TestCertificate(const std::string& tag) {
    dir = std::filesystem::temp_directory_path() / ("zevo-relay-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600 * 24);
    X509_set_pubkey(x509, pkey);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zevo relay test"), -1, -1, 0);
    X509_set_issuer_name(x509, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x509, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x509, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x509);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x509);
    EVP_PKEY_free(pkey);
  }
  ~TestCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// The sockets this process holds open.
inline int open_socket_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++count;
  }
  return count;
}

}  // namespace zevo::relay::testing
