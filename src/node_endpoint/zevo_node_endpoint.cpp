/*
 * Adapts the zevo endpoint, its incoming connections and its connections to the node's own link
 * interfaces. bind_zevo_endpoint has zevo_node_builder merge the caller's options with environment
 * variables, binds the result and wraps it in a ZevoNodeEndpoint. From there connect gives a
 * ZevoLink directly, while accept gives a ZevoIncoming whose complete() must be awaited to get
 * one. Failures of connect, complete, bind and the stream openers come back as Error values; the
 * other calls reduce them to false or an empty optional.
 */
#include "src/node_endpoint/zevo_node_endpoint.hpp"
#include "src/node_endpoint/quic_control_stream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rt/log.hpp"

#include "zevo-dns/src/attrs/txt_attrs.hpp"

namespace quorvel {

namespace asio = boost::asio;

namespace node_endpoint_detail {
// In a file of its own: the socket's headers and the endpoint's don't mix.
asio::awaitable<bool> wait_home_relay_connected(const zevo::SocketHandle& socket,
                                                std::chrono::steady_clock::time_point deadline);
}  // namespace node_endpoint_detail

namespace {

// A template because the accept, connect and bind errors all pass through it. It keeps the causes
// next to the top message, whereas open_bi and accept_bi build an Error with an empty cause list.
template <class E>
Error error_of(const E& e) {
    return Error{std::string(e.message()), e.sources()};
}

std::string addr_text(const zevo::TransportsAddr& a) {
    if (const auto* ip = std::get_if<boost::asio::ip::udp::endpoint>(&a)) {
        const auto host = ip->address().to_string();
        const auto port = std::to_string(ip->port());
        return ip->address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
    }
    return zevo::transports_addr_debug(a);
}

class ZevoIncoming final : public IncomingLink {
public:
    explicit ZevoIncoming(zevo::Incoming in) : in_(std::move(in)) {}
    std::string remote_addr() const override { return addr_text(in_.remote_addr()); }
    // The coroutine works on the member in_, so this object must stay alive until the await has
    // finished.
    asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> complete() override {
        auto conn = co_await in_.accept();
        if (!conn) co_return std::unexpected(error_of(conn.error()));
        co_return std::make_shared<ZevoLink>(std::move(*conn));
    }

private:
    zevo::Incoming in_;
};

// "QUORVEL_DNS_SERVER" as the one name server, for a node pointed at a DNS server of a test.
std::optional<zevo::DnsConfig> dns_from_environment() {
    const char* v = std::getenv("QUORVEL_DNS_SERVER");
    // An empty value counts as unset here, unlike in relays_from_environment.
    if (!v || !*v) return std::nullopt;
    auto addr = zevo::parse_socket_addr(v);
    if (!addr) return std::nullopt;
    return zevo::DnsConfig{{*addr}, {}};
}

// "QUORVEL_RELAYS", comma-separated relay URLs, for a node pointed at the relays of a test. Once it is set, the
// package's relays are never used, even when none of its URLs parses.
std::optional<std::vector<zevo::RelayUrl>> relays_from_environment() {
    const char* v = std::getenv("QUORVEL_RELAYS");
    // Only a missing variable gives nullopt. A variable set to "" gives an empty list, which the
    // builder then takes as a relay map without relays.
    if (!v) return std::nullopt;
    std::vector<zevo::RelayUrl> out;
    std::istringstream list(v);
    for (std::string text; std::getline(list, text, ',');) {
        // Skips the gaps of a list such as "a,,b", which gives two pieces. Pieces are not trimmed,
        // so a space after a comma becomes part of the URL text.
        if (text.empty()) continue;
        auto url = zevo::RelayUrl::parse(text);
        if (url) {
            out.push_back(*url);
        } else {
            QV_WARN("quorvel::endpoint", "relay URL from QUORVEL_RELAYS does not parse", {"url", text},
                    {"error", url.error()});
        }
    }
    return out;
}

// "QUORVEL_RELAY_CA_FILE": the PEM trust anchors of those relays (their TLS and address discovery).
std::optional<zevo::CaRoots> relay_ca_from_environment() {
    const char* path = std::getenv("QUORVEL_RELAY_CA_FILE");
    if (!path || !*path) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    // Reading through rdbuf() leaves the state of `in` untouched, so `!in` catches a file that did
    // not open and the text check catches one that yielded nothing.
    if (!in || pem.str().empty()) {
        QV_WARN("quorvel::endpoint", "cannot read QUORVEL_RELAY_CA_FILE", {"path", std::string(path)});
        return std::nullopt;
    }
    return zevo::CaRoots::from_pem(pem.str());
}

}  // namespace

ZevoEndpointOptions ZevoEndpointOptions::closed(std::shared_ptr<zevo::StaticAddressLookup> lookup,
                                                std::vector<boost::asio::ip::udp::endpoint> bind_addrs) {
    ZevoEndpointOptions o;
    o.bind_addrs = std::move(bind_addrs);
    // An empty list rather than an unset optional: left unset, zevo_node_builder would turn to
    // QUORVEL_RELAYS and then to the default relays. The lookup list and the DNS configuration
    // below are set for the same reason.
    o.relays = std::vector<zevo::RelayUrl>{};
    o.address_lookup = std::vector<std::shared_ptr<zevo::AddressLookupBuilder>>{};
    // With a null `lookup` the list stays empty but set, so the default lookup services are still
    // cleared.
    if (lookup) o.address_lookup->push_back(std::move(lookup));
    o.dns = zevo::DnsConfig{{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 53)}, {}};
    o.port_mapping = false;
    return o;
}

bool ZevoLink::send_datagram(std::span<const std::uint8_t> data) const {
    return conn_.send_datagram(std::as_bytes(data)).has_value();
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> ZevoLink::read_datagram() {
    auto d = co_await conn_.read_datagram();
    if (!d) co_return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(d->data());
    // Copies the bytes into a vector of the interface's type, so the result does not depend on
    // `d`.
    co_return std::vector<std::uint8_t>(p, p + d->size());
}

bool ZevoLink::set_datagram_handler(DatagramHandler handler) {
    conn_.set_datagram_handler(as_byte_handler(std::move(handler)));
    return true;
}

asio::awaitable<void> ZevoLink::closed() { (void)co_await conn_.closed(); }

asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> ZevoLink::open_bi() {
    auto s = co_await conn_.open_bi();
    if (!s) co_return std::unexpected(Error{s.error().message(), {}});
    co_return std::make_unique<QuicControlStream>(std::move(*s));
}

asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> ZevoLink::accept_bi() {
    auto s = co_await conn_.accept_bi();
    if (!s) co_return std::unexpected(Error{s.error().message(), {}});
    co_return std::make_unique<QuicControlStream>(std::move(*s));
}

std::optional<PathInfo> ZevoLink::selected_path() const {
    auto info = conn_.selected_path_info();
    if (!info) return std::nullopt;
    // A custom transport carries packets without a relay in between.
    const auto kind = info->kind == zevo::PathKind::Relay ? PathKind::Relay : PathKind::Direct;
    return PathInfo{info->rtt_ms, kind};
}

asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> ZevoNodeEndpoint::connect(const zevo::PublicKey& remote,
                                                                                      std::string_view alpn) {
    // The address holds only the id, so the lookup services must supply where to dial. An asio
    // awaitable starts when awaited: `remote` and the characters behind `alpn` must still be alive
    // then.
    auto conn = co_await endpoint_.connect(zevo::EndpointAddr(remote), std::string(alpn));
    if (!conn) co_return std::unexpected(error_of(conn.error()));
    co_return std::make_shared<ZevoLink>(std::move(*conn));
}

asio::awaitable<std::optional<std::unique_ptr<IncomingLink>>> ZevoNodeEndpoint::accept() {
    auto in = co_await endpoint_.accept();
    if (!in) co_return std::nullopt;
    co_return std::make_unique<ZevoIncoming>(std::move(*in));
}

asio::awaitable<bool> ZevoNodeEndpoint::wait_online(std::chrono::milliseconds limit) {
    // Without relays no home relay can appear, so this answers at once instead of using up the
    // whole limit.
    if (!has_relays_) co_return false;
    // The socket is checked for null here because the next statement dereferences it.
    if (endpoint_.is_closed() || !endpoint_.socket()) co_return false;
    co_return co_await node_endpoint_detail::wait_home_relay_connected(*endpoint_.socket(),
                                                                       std::chrono::steady_clock::now() + limit);
}

zevo::Builder zevo_node_builder(const zevo::SecretKey& key, ZevoEndpointOptions options) {
    zevo::TransportConfig transport;
    transport.quic.max_idle_timeout = NODE_IDLE_TIMEOUT;

    zevo::Builder b;
    b.secret_key(key)
        .alpns({std::string(CTRL_ALPN), std::string(MESH_ALPN)})
        .transport_config(std::move(transport))
        .path_selector(zevo::socket_bridge::default_path_selector())
        .keylog(false)
        .port_mapping(options.port_mapping);
    for (const auto& addr : options.bind_addrs) b.bind_addr(addr);
    if (!options.relays) {
        options.relays = relays_from_environment();
        // The CA file matters only together with relays from the environment. With QUORVEL_RELAYS
        // unset the file is still read, and may log a warning, but its roots are dropped.
        if (auto ca = relay_ca_from_environment(); ca && options.relays) b.ca_roots(std::move(*ca));
    }
    if (options.relays) b.relay_map(std::move(*options.relays));
    // Clearing first makes the given services replace the defaults instead of joining them. When
    // both options are set, `address_lookup` wins and `record_service` is ignored; when neither
    // is, the builder's services stay.
    if (options.address_lookup || options.record_service) {
        b.clear_address_lookup();
        auto services = options.address_lookup ? std::move(*options.address_lookup)
                                                : zevo::address_lookup_for(*options.record_service);
        for (auto& service : services) b.address_lookup(std::move(service));
    }
    // The caller's configuration goes before the environment's; with neither, the builder's
    // resolver setting is left alone.
    if (!options.dns) options.dns = dns_from_environment();
    if (options.dns) b.dns_resolver(zevo::dns_resolver_new(std::move(*options.dns)));
    return b;
}

asio::awaitable<std::expected<std::shared_ptr<NodeEndpoint>, Error>> bind_zevo_endpoint(const zevo::SecretKey& key,
                                                                                       ZevoEndpointOptions options) {
    auto builder = zevo_node_builder(key, std::move(options));
    const auto& relays = builder.settings().relays;
    // Worked out before bind() below, which consumes the builder that `relays` refers to. A
    // missing or empty relay map gives false, and wait_online then returns false without waiting.
    const bool has_relays = relays && !relays->empty();
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = co_await std::move(builder).bind(executor);
    if (!endpoint) co_return std::unexpected(error_of(endpoint.error()));
    co_return std::make_shared<ZevoNodeEndpoint>(std::move(*endpoint), has_relays);
}

}  // namespace quorvel
