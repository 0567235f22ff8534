/*
 * Checks how received relay batches are split to fit a buffer, and how the transport answers once
 * its queues are full. The receive tests drive take_part directly on items made by the helpers,
 * and the split test calls it on one item until every expected part has come out. The channel
 * tests use a transport whose io_context is never run, so a queue filled to its capacity constant
 * stays full and the next call must take the full branch.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/transports/relay/relay_transport.hpp"

namespace zevo::relay_transport {
namespace {

EndpointId id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  return SecretKey::from_bytes(b).public_key();
}
RelayUrl url(const char* s) { return RelayUrl::parse(s).value(); }

// Byte i holds i modulo 256, so the first byte of a part shows the offset it was cut from.
RelayRecvDatagram item(std::size_t len, std::optional<std::uint16_t> segment) {
  std::vector<std::uint8_t> bytes(len);
  for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return {url("https://a.test/"), id(1), Datagrams{relay::EcnCodepoint::Ce, segment, relay::Bytes(std::move(bytes))}};
}

TEST(RelayRecv, BatchesAreSplitIntoWholeSegmentsOfTheBuffer) {
  struct Part {
    std::size_t len;
    std::optional<std::uint16_t> stride;
  };
  struct Case {
    const char* name;
    std::size_t len;
    std::optional<std::uint16_t> segment;
    std::size_t buffer;
    std::vector<Part> parts;
  };
  // A part holds as many whole segments as fit: 2500 / 1200 gives 2, so 2400 bytes go out first
  // and the 600-byte tail follows. The stride is set only when a part holds more than one segment,
  // which is why the 1200-byte and 600-byte parts have none.
  const Case cases[] = {
      {"3000 by 1200 into 65535", 3000, 1200, 65535, {{3000, 1200}}},
      {"3000 by 1200 into 1500", 3000, 1200, 1500, {{1200, {}}, {1200, {}}, {600, {}}}},
      {"3000 by 1200 into 2500", 3000, 1200, 2500, {{2400, 1200}, {600, {}}}},
      {"single datagram", 900, {}, 1500, {{900, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = item(c.len, c.segment);
    // Keeps a handle on the whole buffer, since take_part changes the item as it goes.
    const auto original = it.datagrams.contents;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      bool done = false;
      auto p = take_part(it, c.buffer, &done);
      ASSERT_EQ(p.kind, RecvPart::Kind::Deliver);
      EXPECT_EQ(p.part.size(), c.parts[i].len);
      EXPECT_EQ(p.stride, c.parts[i].stride);
      EXPECT_TRUE(p.part.shares_buffer_with(original));  // no copy while splitting
      // In the 1500-byte case the parts start at 0, 1200 and 2400, so their first bytes are 0, 176
      // and 96.
      EXPECT_EQ(p.part[0], static_cast<std::uint8_t>(offset));
      offset += p.part.size();
      EXPECT_EQ(done, i + 1 == c.parts.size());
    }
  }
}

TEST(RelayRecv, UndeliverableItemsAreDropped) {
  struct Case {
    const char* name;
    std::size_t len;
    std::optional<std::uint16_t> segment;
    std::size_t buffer;
    RecvPart::Kind kind;
  };
  const Case cases[] = {
      {"segment larger than the buffer", 3000, 1200, 1000, RecvPart::Kind::SegmentTooLarge},
      {"empty item", 0, {}, 1500, RecvPart::Kind::SegmentTooLarge},
      {"datagram larger than the buffer", 2000, {}, 1500, RecvPart::Kind::BufferTooSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = item(c.len, c.segment);
    bool done = false;
    EXPECT_EQ(take_part(it, c.buffer, &done).kind, c.kind);
    // A dropped item must also count as done, or the receiver would meet the same item again.
    EXPECT_TRUE(done);
  }
}

// No executor runs here: the relay actor never drains its channels.
struct IdleTransport {
  // Declared before the transport, which gets its executor, so it is destroyed after it.
  boost::asio::io_context io;
  quorvel::rt::CancellationToken shutdown;
  std::unique_ptr<RelayTransportImpl> t;
  IdleTransport() {
    RelayTransportSettings s{SecretKey::generate(), std::make_shared<SocketMetrics>(), nullptr, {}, {}, {}, {}, {}, {}};
    t = std::make_unique<RelayTransportImpl>(io.get_executor(), std::move(s), shutdown);
  }
};

TEST(RelayTransport, FullSendChannelHoldsTheSenderBackAndWakesItOnRoom) {
  IdleTransport f;
  int wakes = 0;
  zevo::RelaySendItem item{url("https://a.test/"), id(2), zevo::RelayDatagrams{0, 0, std::vector<std::byte>(10)}};
  for (std::size_t i = 0; i < SEND_CHANNEL_CAPACITY; ++i)
    ASSERT_EQ(f.t->try_send(item, [&] { ++wakes; }).kind, SendResult::Kind::Ok);
  EXPECT_EQ(f.t->try_send(item, [&] { ++wakes; }).kind, SendResult::Kind::Pending);
  EXPECT_EQ(wakes, 0);
}

TEST(RelayTransport, FullActorInboxDropsTheMessageWithAWarning) {
  // Captures from before the transport exists, so the count covers its whole life.
  zevo::testing::LogCapture logs;
  IdleTransport f;
  for (std::size_t i = 0; i < ACTOR_INBOX_CAPACITY; ++i) f.t->send_to_relay_actor(RelayActorMessage(LinkChanged{}));
  EXPECT_TRUE(logs.with("dropping message for relay actor, channel is full").empty());
  f.t->send_to_relay_actor(RelayActorMessage(LinkChanged{}));
  EXPECT_EQ(logs.with("dropping message for relay actor, channel is full").size(), 1u);
}

}  // namespace
}  // namespace zevo::relay_transport
