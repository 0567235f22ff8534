/*
 * Joins nodes in memory in place of a real transport. FakeEndpoint::connect() makes one LinkCore
 * shared by two FakeLinks, side 0 for the dialing end and side 1 for the accepting end, and
 * delivers the second to the peer, whose accept() hands it out. Incoming datagrams, streams and
 * bytes are queued under the index of the side that reads them, so senders write to 1 - side.
 * Waits on a link go through wait_for(): whoever adds data or closes the link changes the state
 * under a lock, then wakes the waiters on the core's `changed`.
 */
#include "src/node/tests/fake_link.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace quorvel::testing {

namespace asio = boost::asio;

namespace {

// Waits until `ready()` holds (checked under the core's lock) or the link closes.
template <class F>
asio::awaitable<bool> wait_for(LinkCore& core, F ready) {
    for (;;) {
        // Taken before the check, so that a change between the check and the wait is not missed.
        auto ticket = core.changed.listen();
        {
            std::lock_guard lock(core.mutex);
            // Asked before `closed`, so data queued before a close can still be read. `ready` may
            // also take what it finds, as it runs under the lock.
            if (ready()) co_return true;
            if (core.closed) co_return false;
        }
        co_await core.changed.wait(ticket);
    }
}

class FakeStream final : public ControlStream {
public:
    FakeStream(std::shared_ptr<LinkCore> link, std::shared_ptr<PipeCore> pipe, int side)
        : link_(std::move(link)), pipe_(std::move(pipe)), side_(side) {}
    asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::byte> out) override {
        std::size_t got = 0;
        // Gathers the bytes in as many turns as they need; an empty `out` returns at once, even on
        // a closed link.
        while (got < out.size()) {
            bool ended = false;
            bool ok = co_await wait_for(*link_, [&] {
                std::lock_guard lock(pipe_->mutex);
                auto& in = pipe_->bytes[side_];
                if (!in.empty()) {
                    std::size_t n = std::min(in.size(), out.size() - got);
                    std::memcpy(out.data() + got, in.data(), n);
                    in.erase(0, n);
                    got += n;
                    return true;
                }
                // Looked at only when the queue is empty: bytes written before finish() are still
                // handed out, and a read they cannot fill then fails.
                ended = pipe_->finished[side_];
                return ended;
            });
            if (!ok) co_return std::unexpected(std::string("connection lost"));
            link_->changed.notify_waiters();  // room for a waiting writer
            if (ended && got < out.size()) co_return std::unexpected(std::string("stream finished early"));
        }
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::byte> data) override {
        // A real stream may suspend here; let other sessions run in between.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        while (!data.empty()) {
            bool ok = co_await wait_for(*link_, [&] {
                std::lock_guard pipe_lock(pipe_->mutex);
                auto& out = pipe_->bytes[1 - side_];
                const auto& window = pipe_->window[1 - side_];
                std::size_t n = data.size();
                // Without a window the whole rest is queued. With a window of 10 and 7 bytes
                // waiting, 3 of 5 go in and 2 wait for the reader. The >= test keeps the unsigned
                // subtraction from wrapping.
                if (window) n = out.size() >= *window ? 0 : std::min(n, *window - out.size());
                if (n == 0) return false;
                out.append(reinterpret_cast<const char*>(data.data()), n);
                data = data.subspan(n);
                return true;
            });
            if (!ok) co_return std::unexpected(std::string("connection lost"));
            link_->changed.notify_waiters();
        }
        co_return std::expected<void, std::string>{};
    }
    void finish() override {
        {
            std::lock_guard lock(pipe_->mutex);
            pipe_->finished[1 - side_] = true;
        }
        link_->changed.notify_waiters();
    }

private:
    std::shared_ptr<LinkCore> link_;
    std::shared_ptr<PipeCore> pipe_;
    int side_;
};

}  // namespace

std::optional<std::string> FakeLink::alpn() const {
    std::lock_guard lock(core_->mutex);
    return core_->alpn;
}

std::optional<std::size_t> FakeLink::max_datagram_size() const {
    std::lock_guard lock(core_->mutex);
    return core_->max_datagram[side_];
}

bool FakeLink::send_datagram(std::span<const std::uint8_t> data) const {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->closed || !core_->max_datagram[side_] || data.size() > *core_->max_datagram[side_]) return false;
        // A record of what this side sent; reading a datagram does not shorten it.
        core_->sent[side_].emplace_back(data.begin(), data.end());
        core_->datagrams[1 - side_].emplace_back(data.begin(), data.end());
    }
    core_->changed.notify_waiters();
    return true;
}

asio::awaitable<std::optional<Bytes>> FakeLink::read_datagram() {
    std::optional<Bytes> out;
    // The result is not needed: if the link closes with nothing queued, `out` stays empty and the
    // caller gets nullopt.
    co_await wait_for(*core_, [&] {
        if (core_->datagrams[side_].empty()) return false;
        out = std::move(core_->datagrams[side_].front());
        core_->datagrams[side_].pop_front();
        return true;
    });
    co_return out;
}

asio::awaitable<void> FakeLink::closed() {
    // Never ready, so only the link's closing ends the wait.
    co_await wait_for(*core_, [] { return false; });
}

void FakeLink::close(std::uint64_t code, std::string_view reason) {
    {
        std::lock_guard lock(core_->mutex);
        // The first close wins: a later one, from either side, leaves code, reason and closer as
        // they are.
        if (core_->closed) return;
        core_->closed = true;
        core_->close_code = code;
        core_->close_reason = std::string(reason);
        core_->closed_by = side_;
    }
    core_->changed.notify_waiters();
}

asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> FakeLink::open_bi() {
    auto pipe = std::make_shared<PipeCore>();
    {
        std::lock_guard lock(core_->mutex);
        if (core_->closed) co_return std::unexpected(Error{"connection lost", {}});
        // Copied at opening, so changing the link's window later does not touch this stream.
        pipe->window[0] = pipe->window[1] = core_->stream_window;
        // The other side can accept the stream at once, before a byte is written to it.
        core_->accepted_streams[1 - side_].push_back(pipe);
    }
    core_->changed.notify_waiters();
    co_return std::make_unique<FakeStream>(core_, pipe, side_);
}

asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> FakeLink::accept_bi() {
    std::shared_ptr<PipeCore> pipe;
    bool ok = co_await wait_for(*core_, [&] {
        auto& q = core_->accepted_streams[side_];
        if (q.empty()) return false;
        pipe = q.front();
        q.pop_front();
        return true;
    });
    if (!ok) co_return std::unexpected(Error{"connection lost", {}});
    co_return std::make_unique<FakeStream>(core_, pipe, side_);
}

std::shared_ptr<FakeEndpoint> FakeNet::endpoint(const zevo::SecretKey& key) {
    auto ep = std::make_shared<FakeEndpoint>(*this, key.public_key());
    std::lock_guard lock(mutex);
    // Held weakly: the caller must keep the endpoint alive, or find() gives null and dials to it
    // fail. A second endpoint for the same key takes the first one's place.
    endpoints_[key.public_key()] = ep;
    return ep;
}

std::shared_ptr<FakeEndpoint> FakeNet::find(const zevo::PublicKey& id) {
    std::lock_guard lock(mutex);
    auto it = endpoints_.find(id);
    return it == endpoints_.end() ? nullptr : it->second.lock();
}

FakeEndpoint::FakeEndpoint(FakeNet& net, zevo::PublicKey id) : net_(net), id_(id) {}

asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> FakeEndpoint::connect(const zevo::PublicKey& remote,
                                                                                  std::string_view alpn) {
    auto peer = net_.find(remote);
    bool blocked;
    {
        std::lock_guard lock(net_.mutex);
        // One entry blocks dialing in both directions.
        blocked = net_.blocked.contains({id_, remote}) || net_.blocked.contains({remote, id_});
    }
    if (!peer || peer->is_closed() || closed_ || blocked) co_return std::unexpected(Error{"unreachable", {}});
    auto core = std::make_shared<LinkCore>();
    core->alpn = std::string(alpn);
    core->ends[0] = id_.as_bytes();
    core->ends[1] = remote.as_bytes();
    core->max_datagram[0] = core->max_datagram[1] = net_.max_datagram;
    {
        std::lock_guard lock(net_.mutex);
        net_.links.push_back(core);
    }
    auto mine = std::make_shared<FakeLink>(core, 0, remote);
    {
        std::lock_guard lock(mutex_);
        links_.push_back(mine);
    }
    // The peer may accept and even close its end before the dialer gets `mine`.
    peer->deliver(std::make_shared<FakeLink>(core, 1, id_));
    co_return mine;
}

void FakeEndpoint::deliver(std::shared_ptr<Link> accepted) {
    {
        std::lock_guard lock(mutex_);
        links_.push_back(accepted);
    }
    (void)incoming_.first.try_send(std::move(accepted));
}

namespace {
class ReadyIncoming final : public IncomingLink {
public:
    explicit ReadyIncoming(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    std::string remote_addr() const override { return "fake"; }
    asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> complete() override { co_return link_; }

private:
    std::shared_ptr<Link> link_;
};
}  // namespace

asio::awaitable<std::optional<std::unique_ptr<IncomingLink>>> FakeEndpoint::accept() {
    if (closed_) co_return std::nullopt;
    auto next = co_await incoming_.second.recv();
    // Checked again, since close() may have run during the wait.
    if (!next || closed_) co_return std::nullopt;
    co_return std::make_unique<ReadyIncoming>(std::move(*next));
}

asio::awaitable<void> FakeEndpoint::close() {
    // Set first, so new dials and accepts are refused while the live links are being closed.
    closed_ = true;
    std::vector<std::shared_ptr<Link>> live;
    {
        std::lock_guard lock(mutex_);
        // Links are gathered under the lock and closed after it is released; those already
        // destroyed are skipped.
        for (auto& w : links_)
            if (auto l = w.lock()) live.push_back(l);
    }
    for (auto& l : live) l->close(0, "");
    incoming_.second.close();
    co_return;
}

}  // namespace quorvel::testing
