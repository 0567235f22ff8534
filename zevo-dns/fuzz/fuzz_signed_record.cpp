// libFuzzer: the signed-record reader, for a fixed key and for the key taken from the input's first 32 bytes.
#include <cstdint>
#include <cstdlib>

#include "zevo-dns/src/keyrec/signed_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto fixed = zevo::SecretKey::from_bytes(std::array<std::uint8_t, 32>{1}).public_key();
  auto check = [](const zevo::PublicKey& key, std::span<const std::uint8_t> payload) {
    auto p = zevo::signed_packet_from_relay_payload(key, payload);
    if (!p) return;
    if (p->relay_payload().size() != payload.size()) std::abort();
    (void)zevo::signed_packet_txt_strings(*p);
  };
  check(fixed, std::span(data, size));
  if (size >= 32) {
    auto key = zevo::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(data, 32));
    if (key) check(*key, std::span(data + 32, size - 32));
  }
  return 0;
}
