// Feeds arbitrary messages to both frame decoders and to the handshake payload readers; a
// decoded message must encode again to a frame the decoder reads the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zevo-relay/src/protos/handshake.hpp"
#include "zevo-relay/src/protos/relay.hpp"

using namespace zevo::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KeyCache cache;
  const std::span<const std::uint8_t> input(data, size);
  const Bytes message = Bytes::copy_from(input);
  for (auto version : {RelayProtocolVersion::V1, RelayProtocolVersion::V2}) {
    auto msg = decode_relay_message(message, version, cache);
    if (!msg) {
      (void)msg.error().to_string();
      (void)msg.error().debug();
      continue;
    }
    (void)debug(*msg);
    auto frame = encode_relay_message(*msg);
    if (!frame) continue;  // an empty datagram decodes but does not encode
    auto again = decode_relay_message(Bytes(*frame), version, cache);
    if (!again || !(*again == *msg)) std::abort();
  }
  if (auto msg = decode_client_message(message, cache)) {
    if (auto frame = encode_client_message(*msg)) {
      auto again = decode_client_message(Bytes(*frame), cache);
      if (!again || !(*again == *msg)) std::abort();
    }
  }
  if (size > 0) {
    const auto payload = input.subspan(1);
    (void)decode_denies_reason(payload);
    (void)decode_server_challenge(payload);
    (void)decode_client_auth(payload);
  }
  return 0;
}
