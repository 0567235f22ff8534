/*
 * Turns a message into a length-prefixed string and cuts messages back out of a growing byte
 * buffer. Callers push what arrives and call next until it returns nothing; next moves a read
 * offset past each frame, and a later push reclaims the space. After an oversized length, next
 * returns the same error on each call, so a loop over it must stop there.
 */
#include "src/wire/frame.hpp"

namespace quorvel::wire {

WireError too_large_error() { return WireError{WireError::Kind::TooLarge, "Nachricht zu groß"}; }

std::uint32_t read_length_prefix(std::span<const std::byte, 4> p) {
    // Bytes 00 00 01 02 give 256 + 2 = 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

std::array<std::byte, 4> length_prefix(std::uint32_t n) {
    return {std::byte(n >> 24), std::byte((n >> 16) & 0xFF), std::byte((n >> 8) & 0xFF), std::byte(n & 0xFF)};
}

std::string encode_frame(const Msg& msg) {
    std::string body = serialize_msg(msg);
    auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
    std::string out(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    out += body;
    return out;
}

std::expected<Msg, WireError> decode_body(std::string_view body) {
    auto msg = deserialize_msg(body);
    if (!msg) return std::unexpected(WireError{WireError::Kind::Decode, std::move(msg.error().message)});
    return std::move(*msg);
}

void FrameDecoder::push(std::span<const std::byte> bytes) {
    push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void FrameDecoder::push(std::string_view bytes) {
    if (failed_) return;
    // Drop consumed bytes before growing, so the buffer stays near one frame.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // Waiting until about half is consumed keeps the erase cheap: with 60 of 100 bytes
        // consumed, only 40 move down.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::expected<Msg, WireError>> FrameDecoder::next() {
    if (failed_) return std::expected<Msg, WireError>(std::unexpected(too_large_error()));
    if (buffered() < 4) return std::nullopt;
    std::array<std::byte, 4> prefix;
    for (std::size_t i = 0; i < 4; ++i) prefix[i] = std::byte(static_cast<unsigned char>(buffer_[start_ + i]));
    std::uint32_t length = read_length_prefix(prefix);
    if (length > MAX_FRAME_BODY) {
        failed_ = true;
        buffer_.clear();
        start_ = 0;
        return std::expected<Msg, WireError>(std::unexpected(too_large_error()));
    }
    // The check above guarantees four buffered bytes, so the subtraction cannot wrap. Nothing is
    // consumed here, and the next call reads the prefix again.
    if (buffered() - 4 < length) return std::nullopt;
    std::string_view body(buffer_.data() + start_ + 4, length);
    auto msg = decode_body(body);
    start_ += 4 + length;
    return msg;
}

}  // namespace quorvel::wire
