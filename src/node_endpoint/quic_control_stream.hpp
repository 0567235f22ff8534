/*
 * Passes exact reads and whole writes to the receive and send halves of the stream it owns, and
 * reduces library errors to their message text.
 */
#pragma once
// The node's control stream over one bidirectional QUIC stream, for every
// endpoint the node runs on.

#include "src/node/link.hpp"

#include "quic/connection.hpp"

#include <boost/asio/awaitable.hpp>

namespace quorvel {

class QuicControlStream final : public ControlStream {
public:
    explicit QuicControlStream(quic::BiStream s) : s_(std::move(s)) {}
    // `out` is passed on as a view and must stay valid until the read completes.
    boost::asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::byte> out) override {
        auto r = co_await s_.recv.read_exact(out);
        if (!r) co_return std::unexpected(r.error().message());
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::byte> data) override {
        auto r = co_await s_.send.write_all(data);
        if (!r) co_return std::unexpected(r.error().message());
        co_return std::expected<void, std::string>{};
    }
    // A failed finish is dropped, as the interface has no result for it.
    void finish() override { (void)s_.send.finish(); }

private:
    quic::BiStream s_;
};

}  // namespace quorvel
