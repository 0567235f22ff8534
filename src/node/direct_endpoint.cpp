/*
 * Connects nodes over QUIC and ties each connection to the public key its peer presented.
 * bind_direct_endpoint builds the TLS identity, socket, runtime and endpoint, then hands them to a
 * DirectEndpoint. Outgoing links come from connect(), which looks up an address, dials it and
 * compares the peer's key with the one wanted; incoming ones pass through accept() and then
 * complete(). Both ways end in a QuicLink, created only after the peer's key has been read, and it
 * forwards the Link calls to its connection.
 */
#include "src/node/direct_endpoint.hpp"
#include "src/node_endpoint/quic_control_stream.hpp"

#include "quic/endpoint.hpp"
#include "quic/raw_key_tls.hpp"
#include "quic/udp_socket.hpp"
#include "zevo/src/tls/quic_tls_config.hpp"
#include "zevo/src/tls/server_name.hpp"

#include <boost/asio/this_coro.hpp>

namespace quorvel {

namespace asio = boost::asio;

namespace {

// Our choice for the node's connections: idle connections end after 15 s;
// keep-alives well inside that keep quiet links up.
quic::TransportConfig node_transport() {
    quic::TransportConfig t;
    t.max_idle_timeout = std::chrono::seconds(15);
    t.keep_alive_interval = std::chrono::seconds(5);
    return t;
}

// Returns a view, not a copy, so the text must outlive the call that uses it.
std::span<const std::uint8_t> reason_bytes(std::string_view reason) {
    return {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()};
}

// The remote id is fixed when the link is built; both places that build one have obtained it from
// the handshake first, so remote_id() always has an answer.
class QuicLink final : public Link {
public:
    QuicLink(quic::Connection conn, zevo::PublicKey remote) : conn_(std::move(conn)), remote_(remote) {}
    ~QuicLink() override = default;

    const zevo::PublicKey& remote_id() const override { return remote_; }
    std::optional<std::string> alpn() const override { return conn_.alpn(); }
    std::optional<std::size_t> max_datagram_size() const override { return conn_.max_datagram_size(); }
    bool send_datagram(std::span<const std::uint8_t> data) const override {
        // QUIC doesn't retransmit datagrams, so true doesn't mean that the data arrived.
        return conn_.send_datagram(std::as_bytes(data)).has_value();
    }
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_datagram() override {
        auto d = co_await conn_.read_datagram();
        if (!d) co_return std::nullopt;
        const auto* p = reinterpret_cast<const std::uint8_t*>(d->data());
        co_return std::vector<std::uint8_t>(p, p + d->size());
    }
    // Head and body stay separate, as in DatagramPiece, so the caller needn't join them into one
    // buffer first.
    bool queue_datagram(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) const override {
        return conn_.queue_datagram(std::as_bytes(head), std::as_bytes(body)).has_value();
    }
    void flush_datagrams() const override { conn_.flush_datagrams(); }
    bool set_datagram_handler(DatagramHandler handler) override {
        conn_.set_datagram_handler(as_byte_handler(std::move(handler)));
        return true;
    }
    asio::awaitable<bool> serve_datagrams() override { return conn_.serve_datagrams(); }
    asio::awaitable<void> closed() override { (void)co_await conn_.closed(); }
    void close(std::uint64_t code, std::string_view reason) override { conn_.close(code, reason_bytes(reason)); }
    asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> open_bi() override {
        auto s = co_await conn_.open_bi();
        if (!s) co_return std::unexpected(Error{s.error().message(), {}});
        co_return std::make_unique<QuicControlStream>(std::move(*s));
    }
    asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> accept_bi() override {
        auto s = co_await conn_.accept_bi();
        if (!s) co_return std::unexpected(Error{s.error().message(), {}});
        co_return std::make_unique<QuicControlStream>(std::move(*s));
    }
    std::optional<PathInfo> selected_path() const override {
        auto rtt = conn_.rtt();
        // Before the first round-trip sample there is no figure to show, and a closed connection
        // has no path, so both give none.
        if (!rtt.sampled || conn_.close_reason()) return std::nullopt;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt.smoothed).count();
        // The cast to milliseconds drops the fraction, so 42.9 ms is reported as 42. Values beyond
        // 32 bits are capped at 4294967295 instead of wrapping to a small number.
        return PathInfo{static_cast<std::uint32_t>(std::min<long long>(ms, 0xffffffffLL)), PathKind::Direct};
    }

private:
    quic::Connection conn_;
    zevo::PublicKey remote_;
};

// None both when the peer presented no key and when its bytes don't form a valid public key;
// callers refuse the connection in either case.
std::optional<zevo::PublicKey> peer_id(const quic::Connection& conn) {
    auto key = conn.peer_public_key();
    if (!key) return std::nullopt;
    auto id = zevo::PublicKey::from_bytes(*key);
    if (!id) return std::nullopt;
    return *id;
}

// A connection attempt whose peer isn't identified yet. The remote id is known only once
// complete() has finished, while the address can be asked for earlier.
class QuicIncoming final : public IncomingLink {
public:
    explicit QuicIncoming(quic::Incoming in) : in_(std::move(in)) {}
    std::string remote_addr() const override {
        auto a = in_.remote_address();
        return a.address().to_string() + ":" + std::to_string(a.port());
    }
    asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> complete() override {
        auto conn = co_await in_.accept();
        if (!conn) co_return std::unexpected(Error{conn.error().message(), {}});
        auto id = peer_id(*conn);
        if (!id) {
            // Closes explicitly, so the peer learns of the refusal at once instead of waiting for
            // the idle timeout.
            conn->close(1, reason_bytes("unknown"));
            co_return std::unexpected(Error{"peer without an endpoint id", {}});
        }
        co_return std::make_shared<QuicLink>(std::move(*conn), *id);
    }

private:
    quic::Incoming in_;
};

// Keeps one client configuration for each protocol, because a dial offers just the protocol it
// wants, while the server side accepts both.
class DirectEndpoint final : public NodeEndpoint {
public:
    DirectEndpoint(zevo::PublicKey id, std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<quic::UdpSocket> socket,
                   std::shared_ptr<quic::Runtime> runtime, quic::ClientConfig ctrl, quic::ClientConfig mesh,
                   std::shared_ptr<const AddressLookup> lookup)
        : id_(id),
          endpoint_(std::move(endpoint)),
          socket_(std::move(socket)),
          runtime_(std::move(runtime)),
          ctrl_(std::move(ctrl)),
          mesh_(std::move(mesh)),
          lookup_(std::move(lookup)) {}

    zevo::PublicKey id() const override { return id_; }

    // `remote` is used again after the handshake, so the caller must keep it alive until the
    // result is there.
    asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> connect(const zevo::PublicKey& remote,
                                                                        std::string_view alpn) override {
        std::vector<quic::SocketAddr> addrs;
        if (lookup_) addrs = lookup_->resolve(remote);
        // Also the way out when no lookup was configured.
        if (addrs.empty()) co_return std::unexpected(Error{"no addressing information available", {}});
        // Any name other than CTRL_ALPN is dialed with the mesh configuration.
        const auto& config = alpn == CTRL_ALPN ? ctrl_ : mesh_;
        // Only the first address is tried. With StaticLookup that is the one added first; later
        // ones aren't a fallback.
        auto connecting = endpoint_->connect(addrs.front(), config, zevo::tls::server_name(remote));
        if (!connecting) co_return std::unexpected(Error{connecting.error().message(), {}});
        auto conn = co_await connecting->wait();
        if (!conn) co_return std::unexpected(Error{conn.error().message(), {}});
        auto id = peer_id(*conn);
        // Compares the key the peer really presented, so another node answering at an outdated
        // address is refused even though the connection itself succeeded.
        if (!id || *id != remote) {
            conn->close(1, reason_bytes("unknown"));
            co_return std::unexpected(Error{"the peer is not the endpoint that was dialed", {}});
        }
        co_return std::make_shared<QuicLink>(std::move(*conn), remote);
    }

    // Hands out the attempt before its handshake is awaited, so the caller can run complete()
    // separately and take the next attempt meanwhile. None means that the endpoint accepts no
    // more.
    asio::awaitable<std::optional<std::unique_ptr<IncomingLink>>> accept() override {
        auto in = co_await endpoint_->accept();
        if (!in) co_return std::nullopt;
        co_return std::make_unique<QuicIncoming>(std::move(*in));
    }

    // There is no relay to wait for, so the answer comes at once, whatever the time limit.
    asio::awaitable<bool> wait_online(std::chrono::milliseconds) override { co_return false; }

    // The order matters: connections are closed first, then given time to finish, then the runtime
    // stops. The socket goes last because the endpoint still sends through it until then.
    asio::awaitable<void> close() override {
        endpoint_->close(0, {});
        co_await endpoint_->wait_idle();
        co_await runtime_->shutdown();
        socket_->close();
    }

private:
    zevo::PublicKey id_;
    std::shared_ptr<quic::Endpoint> endpoint_;
    std::shared_ptr<quic::UdpSocket> socket_;
    std::shared_ptr<quic::Runtime> runtime_;
    quic::ClientConfig ctrl_;
    quic::ClientConfig mesh_;
    std::shared_ptr<const AddressLookup> lookup_;
};

}  // namespace

// Addresses for one id add up in the order given; adding the same one twice keeps both.
void StaticLookup::add(const zevo::PublicKey& id, quic::SocketAddr addr) {
    std::lock_guard lock(mutex_);
    table_[id].push_back(addr);
}

// Returns a copy made under the lock, so the caller can use it while other threads call add(). An
// unknown id gives an empty list.
std::vector<quic::SocketAddr> StaticLookup::resolve(const zevo::PublicKey& id) const {
    std::lock_guard lock(mutex_);
    auto it = table_.find(id);
    return it == table_.end() ? std::vector<quic::SocketAddr>{} : it->second;
}

std::expected<std::shared_ptr<NodeEndpoint>, Error> bind_direct_endpoint(const zevo::SecretKey& key,
                                                                         const DirectEndpointOptions& options,
                                                                         asio::any_io_executor executor) {
    auto certified = zevo::tls::CertifiedKey::create(key);
    if (!certified) return std::unexpected(Error{certified.error().message, {}});
    const std::vector<std::string> both{std::string(CTRL_ALPN), std::string(MESH_ALPN)};
    // Every configuration gets its own protocol list but shares the one certified key, so the node
    // shows the same identity whether it dials or is dialed.
    auto identity = [&](std::vector<std::string> alpn) {
        zevo::tls::IdentityConfig c;
        c.key = *certified;
        c.alpn = std::move(alpn);
        return std::make_shared<zevo::tls::IdentityTlsConfig>(std::move(c));
    };
    quic::ServerConfig server;
    server.tls = identity(both);
    server.transport = node_transport();
    server.alpn = both;
    auto client = [&](std::string_view alpn) {
        quic::ClientConfig c;
        c.tls = identity({std::string(alpn)});
        c.transport = node_transport();
        c.alpn = {std::string(alpn)};
        return c;
    };

    // With the default options the port is 0, which lets the system pick a free one.
    auto socket = quic::UdpSocket::bind(executor, options.bind_addr);
    if (!socket) return std::unexpected(Error{socket.error().message, {}});
    const zevo::PublicKey id = key.public_key();
    auto runtime = quic::Runtime::create(executor, id.as_bytes());
    quic::EndpointConfig config;
    // A new random key on each bind, so nothing derived from it carries over a restart.
    config.reset_key = quic::HmacSha256Key::random();
    auto endpoint = quic::Endpoint::create(std::move(config), std::move(server), *socket, runtime);
    // Closes the socket here, so that the port is free again when the caller sees the error.
    if (!endpoint) {
        (*socket)->close();
        return std::unexpected(Error{endpoint.error().message(), {}});
    }
    return std::make_shared<DirectEndpoint>(id, std::move(*endpoint), std::move(*socket), std::move(runtime),
                                            client(CTRL_ALPN), client(MESH_ALPN), options.lookup);
}

}  // namespace quorvel
