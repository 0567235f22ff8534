/*
 * Keeps signed records in one in-memory map and serves them over HTTP and, when asked, over DNS.
 * The constructor binds the listeners and spawns the accept loops before it starts the one thread
 * that runs them; each accepted connection then gets a coroutine of its own. An HTTP PUT fills the
 * map, while HTTP GET and DNS queries read it through the same lookup. The coroutines share the
 * state by shared_ptr, and its mutex is needed because the owner reads the counters from another
 * thread.
 */
#include "testing/record-service/record_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-dns/src/dns/message.hpp"
#include "zevo/src/address_lookup/dns/dns_address_lookup.hpp"

namespace quorvel::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

struct RecordService::State {
  // Read without the lock: the constructor sets it before any coroutine is spawned, and nothing
  // writes it later.
  std::string origin;
  mutable std::mutex mutex;  // guards every field below
  std::map<std::string, zevo::SignedPacket> records;  // by z-base-32 key
  std::size_t puts = 0, gets = 0;

  // Returns a copy, so the caller can use the packet after the lock is released. It takes the
  // mutex itself and must not be called with it held.
  std::optional<zevo::SignedPacket> find(const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = records.find(key);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

// Gives nullopt for text that does not decode, for a length other than 32 bytes and for bytes that
// PublicKey refuses. The size check must precede the fixed-size span, which requires exactly 32
// bytes.
std::optional<zevo::PublicKey> key_of(std::string_view z32) {
  auto bytes = zevo::codec::zbase32::decode(z32);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  auto key = zevo::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  if (!key) return std::nullopt;
  return *key;
}

asio::awaitable<void> serve_http(tcp::socket s, std::shared_ptr<RecordService::State> st) {
  // Lives across requests because a read can take in bytes of the next request on the same
  // connection.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::vector_body<std::uint8_t>> req;
    boost::system::error_code ec;
    co_await http::async_read(s, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::vector_body<std::uint8_t>> res{http::status::ok, req.version()};
    std::string target(req.target());
    // The key is whatever follows the last slash: "/keyrec/abc" has it at 7, so the key text is
    // "abc". Without a slash, npos + 1 wraps to 0 and the whole target is taken.
    const auto slash = target.rfind('/');
    const auto key = key_of(target.substr(slash + 1));
    const std::string z32 = target.substr(slash + 1);
    if (!key) {
      res.result(http::status::bad_request);
    } else if (req.method() == http::verb::put) {
      auto packet = zevo::signed_packet_from_relay_payload(*key, req.body());
      if (!packet) {
        res.result(http::status::bad_request);
      } else {
        std::lock_guard lock(st->mutex);
        // Counts each payload that was accepted as a signed packet, even if the timestamp check
        // below then turns it away.
        ++st->puts;
        auto it = st->records.find(z32);
        // Only a strictly newer stored record wins. With 20 stored, a PUT of 10 gets a conflict,
        // while another 20 replaces the record.
        if (it != st->records.end() && it->second.timestamp() > packet->timestamp()) res.result(http::status::conflict);
        else st->records.insert_or_assign(z32, std::move(*packet));
      }
    } else if (req.method() == http::verb::get) {
      {
        // The inner scope releases the lock before find() takes it again; holding it across that
        // call would deadlock.
        std::lock_guard lock(st->mutex);
        ++st->gets;
      }
      if (auto p = st->find(z32)) {
        const auto payload = p->relay_payload();
        res.body().assign(payload.begin(), payload.end());
      } else {
        res.result(http::status::not_found);
      }
    } else {
      res.result(http::status::method_not_allowed);
    }
    res.prepare_payload();
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

// Owns the acceptor by value, so it lives as long as the loop. An accept error ends the loop but
// not the connections already spawned.
asio::awaitable<void> accept_http(tcp::acceptor acceptor, std::shared_ptr<RecordService::State> st) {
  for (;;) {
    boost::system::error_code ec;
    auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve_http(std::move(s), st), asio::detached);
  }
}

// The answer to one query; over UDP an answer past 512 bytes is sent truncated, without records.
std::vector<std::uint8_t> answer(const RecordService::State& st, std::span<const std::uint8_t> query, bool udp) {
  auto q = zevo::dns::parse_message(query);
  // An empty result means there is no answer; the UDP loop then sends nothing.
  if (!q || q->questions.size() != 1) return {};
  zevo::dns::Message r;
  r.id = q->id;
  r.flags = zevo::dns::kFlagResponse | zevo::dns::kFlagAuthoritative | (q->flags & zevo::dns::kFlagRecursionDesired);
  r.questions = q->questions;
  const auto& name = q->questions[0].name;
  auto origin = zevo::dns::Name::parse(st.origin);
  std::optional<zevo::SignedPacket> packet;
  // The length check comes first, so that labels 0 and 1 and the tail from label 2 exist. The key
  // label is looked up exactly as written, while the origin is compared without regard to case.
  if (origin && name.labels.size() == 2 + origin->labels.size() && name.labels[0] == zevo::kRecordLabel) {
    zevo::dns::Name tail{{name.labels.begin() + 2, name.labels.end()}};
    if (tail.equals_ignore_case(*origin)) packet = st.find(name.labels[1]);
  }
  if (!packet) {
    // Only a name without a record gets NXDOMAIN. A known name asked for another type gets a
    // successful answer with no records.
    r.flags |= static_cast<std::uint16_t>(zevo::dns::Rcode::NxDomain);
  } else if (q->questions[0].type == static_cast<std::uint16_t>(zevo::dns::RecordType::TXT)) {
    for (const auto& strings : zevo::address_lookup::dns_txt_strings(*packet)) {
      auto rdata = zevo::dns::txt_rdata(strings);
      if (rdata) r.answers.push_back(zevo::dns::Record{name, 16, 1, 30, std::move(*rdata)});
    }
  }
  auto wire = zevo::dns::write_message(r);
  if (!wire) return {};
  // The truncation flag tells a resolver to ask again over TCP, where this limit is not applied.
  if (udp && wire->size() > 512) {
    r.answers.clear();
    r.flags |= zevo::dns::kFlagTruncated;
    wire = zevo::dns::write_message(r);
  }
  return std::move(*wire);
}

asio::awaitable<void> serve_udp(udp::socket s, std::shared_ptr<RecordService::State> st) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const auto n = co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation ends the loop; any other receive error costs one round, so a single failure
    // does not stop the server.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto out = answer(*st, std::span(buf.data(), n), true);
    if (!out.empty()) co_await s.async_send_to(asio::buffer(out), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> serve_dns_tcp(tcp::socket s, std::shared_ptr<RecordService::State> st) {
  for (;;) {
    std::uint8_t len[2];
    boost::system::error_code ec;
    co_await asio::async_read(s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // DNS over TCP puts a two-byte length, high byte first, ahead of each message: bytes 1 and 44
    // give 256 + 44 = 300.
    std::vector<std::uint8_t> q((std::size_t{len[0]} << 8) | len[1]);
    co_await asio::async_read(s, asio::buffer(q), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto out = answer(*st, q, false);
    // Length and message share one buffer and so go out in one write operation.
    std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
    framed.insert(framed.end(), out.begin(), out.end());
    co_await asio::async_write(s, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_dns_tcp(tcp::acceptor acceptor, std::shared_ptr<RecordService::State> st) {
  for (;;) {
    boost::system::error_code ec;
    auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve_dns_tcp(std::move(s), st), asio::detached);
  }
}

}  // namespace

RecordService::RecordService(Options options) : state_(std::make_shared<State>()) {
  state_->origin = options.origin;
  tcp::acceptor http(io_, options.http);
  // Read back after the bind, since port 0 is replaced by the port the system chose.
  http_addr_ = http.local_endpoint();
  asio::co_spawn(io_, accept_http(std::move(http), state_), asio::detached);
  if (options.dns) {
    // UDP and TCP serve the same port. A free UDP port's number can be taken on TCP (another process's
    // connection): with a chosen port 0, pick again until both are ours.
    udp::socket u(io_);
    tcp::acceptor t(io_);
    for (int attempt = 0;; ++attempt) {
      u = udp::socket(io_, *options.dns);
      dns_addr_ = u.local_endpoint();
      // Opened step by step so that a failed bind is reported in ec and can be retried.
      t = tcp::acceptor(io_);
      t.open(dns_addr_->address().is_v4() ? tcp::v4() : tcp::v6());
      t.set_option(tcp::acceptor::reuse_address(true));
      boost::system::error_code ec;
      t.bind(tcp::endpoint(dns_addr_->address(), dns_addr_->port()), ec);
      if (!ec) {
        t.listen();
        break;
      }
      // A fixed port fails at the first conflict. With port 0 the attempts run from 0 to 100, so
      // the 101st failure throws.
      if (options.dns->port() != 0 || attempt == 100) throw boost::system::system_error(ec, "bind");
      u.close();
      t.close();
    }
    asio::co_spawn(io_, serve_udp(std::move(u), state_), asio::detached);
    asio::co_spawn(io_, accept_dns_tcp(std::move(t), state_), asio::detached);
  }
  // Started last: the addresses are already set and are not written again, so their getters need
  // no lock.
  thread_ = std::thread([this] { io_.run(); });
}

// Stopping makes run() return without waiting for open connections. The join must finish before
// the members that the thread uses are destroyed.
RecordService::~RecordService() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string RecordService::url() const {
  return "http://" + http_addr_.address().to_string() + ":" + std::to_string(http_addr_.port()) + "/keyrec";
}

std::size_t RecordService::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}
std::size_t RecordService::puts() const {
  std::lock_guard lock(state_->mutex);
  return state_->puts;
}
std::size_t RecordService::gets() const {
  std::lock_guard lock(state_->mutex);
  return state_->gets;
}

}  // namespace quorvel::testing
