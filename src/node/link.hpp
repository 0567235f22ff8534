#pragma once
// The seams between the mesh node and what carries its traffic: a peer
// connection (`Link`), its control stream, the endpoint that dials and
// accepts them, and the adapter device. Real implementations sit over the
// QUIC transport and the TUN driver; tests use in-memory fakes.

#include "src/main/error.hpp"
#include "src/main/node.hpp"
#include "src/wire/ipv4.hpp"

#include "zevo-base/src/key.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Fixed by protocol: the two application protocols of a network.
inline constexpr std::string_view CTRL_ALPN = "quorvel/ctrl/1";
inline constexpr std::string_view MESH_ALPN = "quorvel/mesh/1";

// Takes one received datagram; the bytes are valid during the call only.
using DatagramHandler = std::function<void(std::span<const std::uint8_t>)>;

// The transport's form of a handler (its bytes are std::byte); empty stays empty.
inline std::function<void(std::span<const std::byte>)> as_byte_handler(DatagramHandler handler) {
    if (!handler) return {};
    return [h = std::move(handler)](std::span<const std::byte> d) {
        h(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
    };
}

// One bidirectional control stream. Both operations give the transport's
// error text on failure; a stream that ends early is an error.
class ControlStream {
public:
    virtual ~ControlStream() = default;
    virtual boost::asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::byte> out) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::byte> data) = 0;
    // Ends the send side after the queued bytes.
    virtual void finish() = 0;
};

// An established connection to one peer. Datagram sending is thread-safe and
// never waits (the adapter reader calls it).
class Link {
public:
    virtual ~Link() = default;
    // The peer's endpoint id as the handshake established it.
    virtual const zevo::PublicKey& remote_id() const = 0;
    virtual std::optional<std::string> alpn() const = 0;
    // The largest datagram payload the peer takes now; none: no datagrams.
    virtual std::optional<std::size_t> max_datagram_size() const = 0;
    // Queues one datagram; false when it was refused (too large, closed).
    virtual bool send_datagram(std::span<const std::uint8_t> data) const = 0;
    // send_datagram for a burst: queues `head` followed by `body` as one datagram and leaves the writing to
    // flush_datagrams, which the sender calls once after its burst.
    virtual bool queue_datagram(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) const {
        std::vector<std::uint8_t> d(head.begin(), head.end());
        d.insert(d.end(), body.begin(), body.end());
        return send_datagram(d);
    }
    virtual void flush_datagrams() const {}
    // The next received datagram; none once the connection is closed.
    virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_datagram() = 0;
    // Hands received datagrams to `handler` instead of to read_datagram: on
    // the transport's receive thread while the link is quiet, in
    // serve_datagrams under load; one call at a time, in order, bytes valid
    // for the call. An empty handler goes back to read_datagram once a call
    // in progress has returned. The handler must not wait and must not own
    // this link. False when the link cannot do this; read_datagram serves then.
    virtual bool set_datagram_handler(DatagramHandler handler) {
        (void)handler;
        return false;
    }
    // While a handler is set: runs it here on the datagrams a busy receive
    // thread left for this task, after waiting for them; false once the
    // connection has closed.
    virtual boost::asio::awaitable<bool> serve_datagrams() { co_return false; }
    // Completes when the connection has ended.
    virtual boost::asio::awaitable<void> closed() = 0;
    // Closes with an application code and reason; later calls do nothing.
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> open_bi() = 0;
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> accept_bi() = 0;
    // The selected path's round-trip time and kind; none without a path.
    virtual std::optional<PathInfo> selected_path() const = 0;
};

// An incoming attempt, not yet complete.
class IncomingLink {
public:
    virtual ~IncomingLink() = default;
    virtual std::string remote_addr() const = 0;
    // Runs the handshake; the error when it fails.
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> complete() = 0;
};

// The endpoint a node runs on.
class NodeEndpoint {
public:
    virtual ~NodeEndpoint() = default;
    virtual zevo::PublicKey id() const = 0;
    // Dials `remote` (found through the endpoint's address lookup) with one
    // protocol; no time limit of its own.
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> connect(const zevo::PublicKey& remote,
                                                                                        std::string_view alpn) = 0;
    // The next incoming attempt; none once the endpoint is closed.
    virtual boost::asio::awaitable<std::optional<std::unique_ptr<IncomingLink>>> accept() = 0;
    // Waits until the endpoint has a home relay (true) or `limit` passed
    // (false); ends early with false when the endpoint can never get one.
    virtual boost::asio::awaitable<bool> wait_online(std::chrono::milliseconds limit) = 0;
    // Closes every connection and the endpoint's sockets.
    virtual boost::asio::awaitable<void> close() = 0;
};

// The virtual adapter as the node sees it.
class PacketDevice {
public:
    virtual ~PacketDevice() = default;
    // Hands one received packet to local programs; never fails, any thread.
    virtual void write_packet(std::span<const std::uint8_t> packet) = 0;
    // Gives the adapter its address, MTU and firewall rule. Blocks.
    virtual std::expected<void, Error> set_ip(const wire::Ipv4& ip) = 0;
};

}  // namespace quorvel
