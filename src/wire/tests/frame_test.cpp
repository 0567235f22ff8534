/*
 * Checks the length-prefixed framing of messages in both forms: the push decoder, fed with
 * strings, and the coroutine reader and writer, run over in-memory byte streams. Decoder results
 * come in two layers: an empty optional means that more bytes are needed, and a filled one holds a
 * message or a WireError. The frame helper takes the stated length apart from the body, so faults
 * can be set up without a large input.
 */
#include "src/wire/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quorvel::wire {
namespace {

// `length` goes into the prefix as given and is not checked against `body`, so a case can announce
// bytes that never come. The count of 4 is explicit because a prefix may hold zero bytes.
std::string frame_of(std::string_view body, std::uint32_t length) {
    auto p = length_prefix(length);
    std::string out(reinterpret_cast<const char*>(p.data()), 4);
    out += body;
    return out;
}

// A body of exactly `size` bytes: a Reject padded with trailing spaces.
std::string padded_body(std::size_t size) {
    // This object takes 27 bytes, so `size` must be at least that: a smaller one would cut the
    // JSON.
    std::string body = R"({"t":"Reject","reason":"r"})";
    body.resize(size, ' ');
    return body;
}

TEST(FrameDecoder, SizeLimitAndLenientTail) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        WireError::Kind kind;
    };
    // The object with an empty reason is 26 bytes, so CR LF makes 28 and one stray byte 27. The
    // kind is compared for refused cases; accepted ones leave it at its default.
    const std::array cases{
        Case{"body at the limit", frame_of(padded_body(MAX_FRAME_BODY), MAX_FRAME_BODY), true, {}},
        Case{"one past the limit", frame_of("", MAX_FRAME_BODY + 1), false, WireError::Kind::TooLarge},
        Case{"crlf after the object", frame_of("{\"t\":\"Reject\",\"reason\":\"\"}\r\n", 28), true, {}},
        Case{"other byte after the object", frame_of("{\"t\":\"Reject\",\"reason\":\"\"}x", 27), false,
             WireError::Kind::Decode},
        Case{"empty body", frame_of("", 0), false, WireError::Kind::Decode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d;
        d.push(c.bytes);
        auto m = d.next();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(m->error().kind, c.kind);
        }
        if (!c.ok && c.kind == WireError::Kind::TooLarge) {
            EXPECT_EQ(m->error().message, "Nachricht zu groß");
        }
    }
}

TEST(FrameDecoder, WaitsForWholeFramesAcrossPushes) {
    std::string stream = encode_frame(Reject{"a"}) + encode_frame(Hello{1, "b", std::nullopt});
    FrameDecoder d;
    std::vector<Msg> got;
    for (char c : stream) {
        // One byte per push puts a break at each possible place, inside the prefix as well as the
        // body. The view covers only this pass's `c`, so the decoder cannot lean on it later.
        d.push(std::string_view(&c, 1));
        while (auto m = d.next()) {
            ASSERT_TRUE(*m);
            got.push_back(**m);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Msg(Reject{"a"}));
    EXPECT_EQ(got[1], Msg(Hello{1, "b", std::nullopt}));
    EXPECT_EQ(d.buffered(), 0u);
}

TEST(FrameDecoder, TooLargeStopsTheStreamWithoutReadingTheBody) {
    FrameDecoder d;
    d.push(frame_of("", MAX_FRAME_BODY + 1) + encode_frame(Reject{"later"}));
    auto first = d.next();
    ASSERT_TRUE(first && !*first);
    // The well-formed Reject behind the oversized prefix must not come out: the decoder stays
    // failed.
    auto second = d.next();
    ASSERT_TRUE(second && !*second);
    EXPECT_EQ(second->error().kind, WireError::Kind::TooLarge);
}

// A byte source over a string that fails once the bytes run out.
struct StringSource {
    std::string data;
    std::size_t pos = 0;
    std::size_t reads = 0;
    boost::asio::awaitable<std::expected<void, std::string>> operator()(std::span<std::byte> out) {
        ++reads;
        if (data.size() - pos < out.size()) co_return std::unexpected(std::string("stream ended early"));
        std::memcpy(out.data(), data.data() + pos, out.size());
        pos += out.size();
        co_return std::expected<void, std::string>{};
    }
};

struct StringSink {
    std::string data;
    boost::asio::awaitable<std::expected<void, std::string>> operator()(std::span<const std::byte> in) {
        data.append(reinterpret_cast<const char*>(in.data()), in.size());
        co_return std::expected<void, std::string>{};
    }
};

template <class F>
void run(F f) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, f(), boost::asio::detached);
    // Blocks until the coroutine is done. `f` holds the lambda's captures and must outlive it,
    // which it does as a parameter of this function.
    io.run();
}

TEST(ReadWriteMsg, OverAByteStream) {
    StringSink sink;
    const Msg sent = Peers{{PeerInfo{"x", "y", *parse_ipv4_strict("10.77.0.5"), true, false, 12u}}};
    std::optional<std::expected<Msg, WireError>> got;
    std::optional<std::expected<Msg, WireError>> too_large;
    std::optional<std::expected<Msg, WireError>> truncated;
    StringSource big{frame_of("", MAX_FRAME_BODY + 1) + std::string(10, 'x')};
    // The prefix announces 20 bytes but 4 follow, so the source fails during the body and the
    // error counts as Transport, not Decode.
    StringSource cut{frame_of("{\"t\"", 20)};
    run([&]() -> boost::asio::awaitable<void> {
        auto w = co_await write_msg(sink, sent);
        EXPECT_TRUE(w);
        StringSource src{sink.data};
        got = co_await read_msg(src);
        too_large = co_await read_msg(big);
        truncated = co_await read_msg(cut);
    });
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, sent);
    EXPECT_EQ(sink.data, encode_frame(sent));
    ASSERT_TRUE(too_large && !*too_large);
    EXPECT_EQ(too_large->error().kind, WireError::Kind::TooLarge);
    EXPECT_EQ(big.reads, 1u);  // the body was not read
    ASSERT_TRUE(truncated && !*truncated);
    EXPECT_EQ(truncated->error().kind, WireError::Kind::Transport);
}

}  // namespace
}  // namespace quorvel::wire
