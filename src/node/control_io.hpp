/*
 * Adapts a ControlStream to the callbacks the wire codec reads and writes through, and turns codec
 * failures into the node's Error.
 */
#pragma once
// One control message in or out over a ControlStream.

#include "src/main/error.hpp"
#include "src/node/link.hpp"
#include "src/wire/frame.hpp"

namespace quorvel {

inline boost::asio::awaitable<std::expected<wire::Msg, Error>> read_control(ControlStream& stream) {
    auto read = [&stream](std::span<std::byte> out) { return stream.read_exact(out); };
    auto msg = co_await wire::read_msg(read);
    if (!msg) co_return std::unexpected(Error{msg.error().message, {}});
    co_return std::move(*msg);
}

// The coroutine holds only references, so `stream` and `msg` must stay alive until the awaited
// call has ended.
inline boost::asio::awaitable<std::expected<void, Error>> write_control(ControlStream& stream, const wire::Msg& msg) {
    auto write = [&stream](std::span<const std::byte> data) { return stream.write_all(data); };
    auto r = co_await wire::write_msg(write, msg);
    if (!r) co_return std::unexpected(Error{r.error().message, {}});
    co_return std::expected<void, Error>{};
}

}  // namespace quorvel
