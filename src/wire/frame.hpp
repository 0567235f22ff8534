#pragma once
// Control frames: a 4-byte big-endian body length, then the body (one Msg).
//
// The framing does not know its carrier: `read_msg`/`write_msg` take the
// stream's read-exact and write-all operations as callables, and
// `FrameDecoder` reads frames out of bytes pushed into it.

#include "src/wire/msg.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::wire {

// Fixed by protocol: the largest body a reader accepts (exactly this is fine).
inline constexpr std::uint32_t MAX_FRAME_BODY = 262144;

struct WireError {
    enum class Kind {
        TooLarge,   // the length prefix exceeds MAX_FRAME_BODY
        Decode,     // the body is not an acceptable Msg
        Transport,  // the stream failed or ended
    };
    Kind kind;
    std::string message;
};

// "Nachricht zu groß": the protocol's own text, German in both languages.
WireError too_large_error();

// Length prefix and body of one message. The writer sets no limit.
std::string encode_frame(const Msg& msg);

std::uint32_t read_length_prefix(std::span<const std::byte, 4> prefix);
std::array<std::byte, 4> length_prefix(std::uint32_t length);

// Decodes a body after the length has been checked.
std::expected<Msg, WireError> decode_body(std::string_view body);

// Sans-I/O frame reader: push received bytes, take whole messages out.
// After a TooLarge error it stays failed, since the stream has lost its
// frame boundaries; a Decode error consumes that frame only.
class FrameDecoder {
public:
    void push(std::span<const std::byte> bytes);
    void push(std::string_view bytes);
    // Nothing while the next frame is incomplete.
    std::optional<std::expected<Msg, WireError>> next();
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;
    bool failed_ = false;
};

// Reads one frame. `read_exact(std::span<std::byte>)` must return an
// awaitable of std::expected<void, std::string>: all bytes, or the
// transport's error text (a stream that ends early is an error).
template <class ReadExact>
boost::asio::awaitable<std::expected<Msg, WireError>> read_msg(ReadExact& read_exact) {
    std::array<std::byte, 4> prefix{};
    if (auto r = co_await read_exact(std::span<std::byte>(prefix)); !r)
        co_return std::unexpected(WireError{WireError::Kind::Transport, r.error()});
    std::uint32_t length = read_length_prefix(prefix);
    if (length > MAX_FRAME_BODY) co_return std::unexpected(too_large_error());
    std::string body(length, '\0');
    if (length > 0) {
        auto span = std::span<std::byte>(reinterpret_cast<std::byte*>(body.data()), body.size());
        if (auto r = co_await read_exact(span); !r)
            co_return std::unexpected(WireError{WireError::Kind::Transport, r.error()});
    }
    co_return decode_body(body);
}

// Writes one frame: the whole body is made first, then the prefix and the
// body go out. `write_all(std::span<const std::byte>)` returns an awaitable of
// std::expected<void, std::string>. The stream is not finished.
template <class WriteAll>
boost::asio::awaitable<std::expected<void, WireError>> write_msg(WriteAll& write_all, const Msg& msg) {
    std::string body = serialize_msg(msg);
    auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
    if (auto r = co_await write_all(std::span<const std::byte>(prefix)); !r)
        co_return std::unexpected(WireError{WireError::Kind::Transport, r.error()});
    auto span = std::span<const std::byte>(reinterpret_cast<const std::byte*>(body.data()), body.size());
    if (auto r = co_await write_all(span); !r)
        co_return std::unexpected(WireError{WireError::Kind::Transport, r.error()});
    co_return std::expected<void, WireError>{};
}

}  // namespace quorvel::wire
