#pragma once
// In-memory links, endpoints and adapter devices: whole nodes run against
// each other in one process.

#include "src/node/link.hpp"

#include "rt/channel.hpp"
#include "rt/notify.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace quorvel::testing {

using Bytes = std::vector<std::uint8_t>;

// One connection's shared state; side 0 dialed, side 1 accepted.
struct LinkCore {
    std::mutex mutex;  // guards everything below
    bool closed = false;
    std::uint64_t close_code = 0;
    std::string close_reason;
    int closed_by = -1;
    std::string alpn;
    std::array<std::uint8_t, 32> ends[2]{};  // dialer and acceptor ids
    std::optional<std::size_t> max_datagram[2];
    std::deque<Bytes> datagrams[2];      // received by side i
    std::vector<Bytes> sent[2];          // sent by side i, for assertions
    std::deque<std::shared_ptr<struct PipeCore>> accepted_streams[2];  // opened by the other side
    std::optional<std::size_t> stream_window;  // of streams opened from now on, both directions
    rt::Notify changed;
};

struct PipeCore {
    std::mutex mutex;
    std::string bytes[2];  // readable by side i
    // Bytes side i takes before its reader catches up (a flow-control window);
    // none: unbounded. A writer waits for room.
    std::optional<std::size_t> window[2];
    bool finished[2] = {false, false};
};

class FakeLink final : public Link {
public:
    FakeLink(std::shared_ptr<LinkCore> core, int side, zevo::PublicKey remote)
        : core_(std::move(core)), side_(side), remote_(remote) {}
    const zevo::PublicKey& remote_id() const override { return remote_; }
    std::optional<std::string> alpn() const override;
    std::optional<std::size_t> max_datagram_size() const override;
    bool send_datagram(std::span<const std::uint8_t> data) const override;
    boost::asio::awaitable<std::optional<Bytes>> read_datagram() override;
    boost::asio::awaitable<void> closed() override;
    void close(std::uint64_t code, std::string_view reason) override;
    boost::asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> open_bi() override;
    boost::asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> accept_bi() override;
    std::optional<PathInfo> selected_path() const override { return PathInfo{7, PathKind::Direct}; }

    const std::shared_ptr<LinkCore>& core() const { return core_; }
    int side() const { return side_; }

private:
    std::shared_ptr<LinkCore> core_;
    int side_;
    zevo::PublicKey remote_;
};

class FakeEndpoint;

// Endpoints by id; a dial to an unknown or closed endpoint fails.
class FakeNet {
public:
    std::shared_ptr<FakeEndpoint> endpoint(const zevo::SecretKey& key);
    std::shared_ptr<FakeEndpoint> find(const zevo::PublicKey& id);
    std::size_t max_datagram = 1200;
    // Pairs of ids whose direct dials fail (both orders).
    std::set<std::pair<zevo::PublicKey, zevo::PublicKey>> blocked;
    // Every link ever made, for assertions.
    std::vector<std::shared_ptr<LinkCore>> links;
    std::mutex mutex;  // guards endpoints_, links, blocked

private:
    std::map<zevo::PublicKey, std::weak_ptr<FakeEndpoint>> endpoints_;
};

class FakeEndpoint final : public NodeEndpoint, public std::enable_shared_from_this<FakeEndpoint> {
public:
    FakeEndpoint(FakeNet& net, zevo::PublicKey id);
    zevo::PublicKey id() const override { return id_; }
    boost::asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> connect(const zevo::PublicKey& remote,
                                                                                std::string_view alpn) override;
    boost::asio::awaitable<std::optional<std::unique_ptr<IncomingLink>>> accept() override;
    boost::asio::awaitable<bool> wait_online(std::chrono::milliseconds) override { co_return false; }
    boost::asio::awaitable<void> close() override;
    bool is_closed() const { return closed_.load(); }

    // Hands an attempt to this endpoint's accept loop.
    void deliver(std::shared_ptr<Link> accepted);

private:
    FakeNet& net_;
    zevo::PublicKey id_;
    std::atomic<bool> closed_{false};
    std::pair<rt::Sender<std::shared_ptr<Link>>, rt::Receiver<std::shared_ptr<Link>>> incoming_ =
        rt::unbounded_channel<std::shared_ptr<Link>>();
    std::mutex mutex_;  // guards links_
    std::vector<std::weak_ptr<Link>> links_;
};

class FakeDevice final : public PacketDevice {
public:
    void write_packet(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(mutex);
        written.emplace_back(packet.begin(), packet.end());
    }
    std::expected<void, Error> set_ip(const wire::Ipv4& ip) override {
        std::lock_guard lock(mutex);
        set_ips.push_back(ip);
        if (fail_set_ip) return std::unexpected(Error{"ip meldet: kaputt", {}});
        return {};
    }
    std::vector<Bytes> packets() {
        std::lock_guard lock(mutex);
        return written;
    }
    std::mutex mutex;
    std::vector<Bytes> written;
    std::vector<wire::Ipv4> set_ips;
    bool fail_set_ip = false;
};

}  // namespace quorvel::testing
