/*
 * Wraps the endpoint library's objects in the node's own interfaces, so callers see links and
 * streams instead of library types. Binding yields an endpoint; dialling it, or accepting and then
 * completing an attempt, yields a link, and a link opens or accepts control streams. Each wrapper
 * owns the library handle it was built from and forwards to it, turning library errors into text,
 * an empty result or false.
 */
#include "src/node/zevo_endpoint.hpp"

#include "zevo/src/endpoint/dns_resolver.hpp"
#include "zevo/src/endpoint/endpoint.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;

// In a file of its own: the socket's and the endpoint's headers don't mix.
bool socket_has_home_relay(const zevo::SocketHandle& socket);

namespace {

class ZevoStream final : public ControlStream {
public:
    explicit ZevoStream(quic::BiStream s) : s_(std::move(s)) {}
    // The span is handed on as a view, so the caller keeps its buffer alive until the awaited read
    // ends. The same holds for the data of write_all.
    asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::byte> out) override {
        auto r = co_await s_.recv.read_exact(out);
        if (!r) co_return std::unexpected(r.error().message());
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::byte> data) override {
        auto r = co_await s_.send.write_all(data);
        if (!r) co_return std::unexpected(r.error().message());
        co_return std::expected<void, std::string>{};
    }
    // The interface returns nothing here, so a failed finish is dropped.
    void finish() override { (void)s_.send.finish(); }

private:
    quic::BiStream s_;
};

class ZevoLink final : public Link {
public:
    explicit ZevoLink(zevo::Connection conn) : conn_(std::move(conn)) {}
    const zevo::PublicKey& remote_id() const override { return conn_.remote_id(); }
    std::optional<std::string> alpn() const override { return conn_.alpn(); }
    std::optional<std::size_t> max_datagram_size() const override { return conn_.max_datagram_size(); }
    // False stands for any refusal by the library; the reason is not passed on.
    bool send_datagram(std::span<const std::uint8_t> data) const override {
        return conn_.send_datagram(std::as_bytes(data)).has_value();
    }
    // Copies the datagram into a vector the caller owns. An empty optional means the read failed,
    // while a datagram of zero bytes comes back as an empty vector.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_datagram() override {
        auto d = co_await conn_.read_datagram();
        if (!d) co_return std::nullopt;
        const auto* p = reinterpret_cast<const std::uint8_t*>(d->data());
        co_return std::vector<std::uint8_t>(p, p + d->size());
    }
    asio::awaitable<void> closed() override { (void)co_await conn_.closed(); }
    void close(std::uint64_t code, std::string_view reason) override { conn_.close(code, reason); }
    // Stream errors carry their message and an empty cause list, unlike the dial and bind errors
    // below.
    asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> open_bi() override {
        auto s = co_await conn_.open_bi();
        if (!s) co_return std::unexpected(Error{s.error().message(), {}});
        co_return std::make_unique<ZevoStream>(std::move(*s));
    }
    asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> accept_bi() override {
        auto s = co_await conn_.accept_bi();
        if (!s) co_return std::unexpected(Error{s.error().message(), {}});
        co_return std::make_unique<ZevoStream>(std::move(*s));
    }
    // Empty while the library reports no selected path. Every kind other than Relay is shown as
    // Direct.
    std::optional<PathInfo> selected_path() const override {
        auto info = conn_.selected_path_info();
        if (!info) return std::nullopt;
        return PathInfo{info->rtt_ms, info->kind == zevo::PathKind::Relay ? PathKind::Relay : PathKind::Direct};
    }

private:
    zevo::Connection conn_;
};

// Works for any library error that has message() and sources(), so dialling and accepting report
// their causes in the same form.
template <class E>
Error error_of(const E& e) {
    return Error{std::string(e.message()), e.sources()};
}

// An attempt that has arrived but is not yet a connection. Splitting accept from complete lets the
// caller read the remote address first and decide when to await the rest.
class ZevoIncoming final : public IncomingLink {
public:
    explicit ZevoIncoming(zevo::Incoming in) : in_(std::move(in)) {}
    std::string remote_addr() const override { return zevo::transports_addr_debug(in_.remote_addr()); }
    asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> complete() override {
        auto conn = co_await in_.accept();
        if (!conn) co_return std::unexpected(error_of(conn.error()));
        co_return std::make_shared<ZevoLink>(std::move(*conn));
    }

private:
    zevo::Incoming in_;
};

class ZevoNodeEndpoint final : public NodeEndpoint {
public:
    ZevoNodeEndpoint(zevo::Endpoint ep, bool has_relays) : ep_(std::move(ep)), has_relays_(has_relays) {}
    zevo::PublicKey id() const override { return ep_.id(); }
    asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> connect(const zevo::PublicKey& remote,
                                                                        std::string_view alpn) override {
        // The address is built from the id alone, so where to reach the peer has to come from the
        // endpoint's address lookup.
        auto conn = co_await ep_.connect(zevo::EndpointAddr(remote), std::string(alpn));
        if (!conn) co_return std::unexpected(error_of(conn.error()));
        co_return std::make_shared<ZevoLink>(std::move(*conn));
    }
    asio::awaitable<std::optional<std::unique_ptr<IncomingLink>>> accept() override {
        auto in = co_await ep_.accept();
        // An empty result tells the accept loop to end; a failed attempt shows up later, from
        // complete().
        if (!in) co_return std::nullopt;
        co_return std::make_unique<ZevoIncoming>(std::move(*in));
    }
    // Looks at once, then after each 100 ms pause, until a home relay shows up, the endpoint
    // closes or the limit passes. Pauses are not cut to the limit: with 250 ms the looks come at
    // about 0, 100 and 200 ms, and false comes at about 300 ms. A limit of zero returns false
    // without a look.
    asio::awaitable<bool> wait_online(std::chrono::milliseconds limit) override {
        // Without relays no home relay can appear, so waiting would just use up the limit.
        if (!has_relays_) co_return false;
        auto deadline = std::chrono::steady_clock::now() + limit;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ep_.is_closed()) co_return false;
            if (ep_.socket() && socket_has_home_relay(*ep_.socket())) co_return true;
            // Our choice: the home relay is looked at ten times a second.
            timer.expires_after(std::chrono::milliseconds(100));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return false;
    }
    asio::awaitable<void> close() override { co_await ep_.close(); }

private:
    zevo::Endpoint ep_;
    bool has_relays_;
};

}  // namespace

// `key` and `options` are references and an awaitable starts when it is awaited, so both must live
// until then and through the bind.
asio::awaitable<std::expected<std::shared_ptr<NodeEndpoint>, Error>> bind_library_endpoint(
    const zevo::SecretKey& key, const EndpointLibraryOptions& options, asio::any_io_executor executor) {
    zevo::TransportConfig transport;
    transport.quic.max_idle_timeout = std::chrono::seconds(15);
    zevo::Builder builder;
    builder.secret_key(key).alpns({std::string(CTRL_ALPN), std::string(MESH_ALPN)}).transport_config(transport).keylog(false);
    for (const auto& a : options.bind_addrs) builder.bind_addr(a);
    // The defaults are cleared before the given lookups are added; in the other order the clearing
    // would remove them too.
    if (options.closed_setup) {
        builder.no_relays().clear_address_lookup().dns_resolver(zevo::dns_resolver_new({}));
        for (const auto& l : options.lookups) builder.address_lookup(l);
    }
    // Remembered for wait_online, which would otherwise poll for a relay in a closed setup.
    const bool has_relays = !options.closed_setup;
    auto ep = co_await std::move(builder).bind(executor);
    if (!ep) {
        Error e{ep.error().message(), ep.error().sources()};
        co_return std::unexpected(e);
    }
    co_return std::make_shared<ZevoNodeEndpoint>(std::move(*ep), has_relays);
}

}  // namespace quorvel
