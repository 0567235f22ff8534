// Feeds arbitrary bytes to the control-packet classifier, the header reader and the strict body reader, taking the
// bytes after the header as a decrypted body of the header's type (the reader sees exactly that after a peer's
// packet authenticated). Every body that reads must survive a write and a second read unchanged, at its own size.
#include <cstdlib>

#include "quic/path/constants.hpp"
#include "quic/path/wire.hpp"

using namespace quorvel::quic::path;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  const DatagramClass c = classify(bytes);
  if (size > 0 && data[0] >= 0x40 && c != DatagramClass::Quic) std::abort();
  if (size < kMinControlPacket && c == DatagramClass::Control) std::abort();
  auto header = read_header(bytes);
  if (!header) return 0;
  auto body = bytes.subspan(kHeaderSize);
  auto msg = decode_body(header->type, body);
  if (!msg) return 0;
  if (message_type(*msg) != header->type) std::abort();
  const auto written = encode_body(*msg, body.size());
  // Padded types keep their size; others may only shrink, by canonicalisation (an IPv4-mapped address read from an
  // 06 entry is written as 04).
  const bool padded = std::holds_alternative<Probe>(*msg) || std::holds_alternative<ProbeReply>(*msg);
  if (padded ? written.size() != body.size() : written.size() > body.size()) std::abort();
  auto again = decode_body(header->type, written);
  if (!again || !(*again == *msg)) std::abort();
  return 0;
}
