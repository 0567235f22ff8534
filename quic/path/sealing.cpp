/*
 * Derives the path keys from a shared secret and converts messages to and from packets sealed with
 * ChaCha20-Poly1305. The header travels in clear but is authenticated as associated data, and its
 * sequence number supplies the nonce. The sealer therefore has to spend a new number per packet,
 * and the opener checks that number against its replay window before decrypting and marks it
 * afterwards.
 */
#include "quic/path/sealing.hpp"

#include <sodium.h>

#include <cstdlib>

#include "quic/path/constants.hpp"

namespace quorvel::quic::path {

namespace {

// Four zero bytes, then the sequence number in big-endian order: 258 puts 1 in byte 10 and 2 in
// byte 11. Both ends compute it, so it is not sent separately.
std::array<std::uint8_t, 12> nonce_for(std::uint64_t seq) {
  std::array<std::uint8_t, 12> n{};
  for (std::size_t i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(seq >> (8 * (7 - i)));
  return n;
}

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure leaves no usable crypto at all.
  if (sodium_init() < 0) std::abort();
}

}  // namespace

PathKeys derive_path_keys(const PathSecret& secret) {
  ensure_sodium();
  // libsodium takes bare pointers here, so a wrong context or key size would otherwise go
  // unnoticed and be read out of bounds.
  static_assert(sizeof(kKdfContext) == crypto_kdf_CONTEXTBYTES);
  static_assert(std::tuple_size_v<PathSecret> == crypto_kdf_KEYBYTES);
  PathKeys k;
  crypto_kdf_derive_from_key(k.client_to_server.data(), k.client_to_server.size(), kSubkeyClientToServer, kKdfContext,
                             secret.data());
  crypto_kdf_derive_from_key(k.server_to_client.data(), k.server_to_client.size(), kSubkeyServerToClient, kKdfContext,
                             secret.data());
  // 16 bytes is the shortest subkey crypto_kdf can derive; the id keeps the first kKeyIdSize of
  // them.
  std::array<std::uint8_t, 16> id{};
  crypto_kdf_derive_from_key(id.data(), id.size(), kSubkeyKeyId, kKdfContext, secret.data());
  std::copy_n(id.begin(), kKeyIdSize, k.key_id.begin());
  sodium_memzero(id.data(), id.size());
  return k;
}

std::vector<std::uint8_t> seal_packet(const SymmetricKey& key, const KeyId& key_id, std::uint64_t seq,
                                      const Message& msg, std::size_t pad_to) {
  ensure_sodium();
  const std::size_t body_len = packet_size(msg, pad_to) - kHeaderSize - kTagSize;
  const std::vector<std::uint8_t> body = encode_body(msg, body_len);
  std::vector<std::uint8_t> packet(kHeaderSize + body.size() + kTagSize);
  // The header has to be complete before encryption, because the tag covers it; changing a header
  // byte later makes opening fail.
  write_header(Header{message_type(msg), key_id, seq}, packet);
  const auto nonce = nonce_for(seq);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(packet.data() + kHeaderSize, &written, body.data(), body.size(),
                                            packet.data(), kHeaderSize, nullptr, nonce.data(), key.data());
  packet.resize(kHeaderSize + written);
  return packet;
}

std::optional<std::vector<std::uint8_t>> ControlSealer::seal(const Message& msg, std::size_t pad_to) {
  // (key, sequence) pairs are used once; the last number is never used so the counter cannot wrap.
  if (next_seq_ == UINT64_MAX) return std::nullopt;
  return seal_packet(key_, key_id_, next_seq_++, msg, pad_to);
}

std::expected<Opened, OpenFailure> ControlOpener::open(std::span<const std::uint8_t> packet) {
  if (classify(packet) != DatagramClass::Control) return std::unexpected(OpenFailure::Unrecognised);
  auto header = read_header(packet);
  if (!header) return std::unexpected(OpenFailure::Unrecognised);
  if (!window_.check(header->seq)) return std::unexpected(OpenFailure::Replay);
  ensure_sodium();
  std::vector<std::uint8_t> body(packet.size() - kHeaderSize - kTagSize);
  const auto nonce = nonce_for(header->seq);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(body.data(), &len, nullptr, packet.data() + kHeaderSize,
                                                packet.size() - kHeaderSize, packet.data(), kHeaderSize,
                                                nonce.data(), key_.data()) != 0)
    return std::unexpected(OpenFailure::Authentication);
  // Marked only after authentication: otherwise a forged packet with a high number could push the
  // window past genuine ones. Marking before decoding means a malformed but authentic packet still
  // uses up its number.
  window_.mark(header->seq);
  auto msg = decode_body(header->type, std::span(body.data(), static_cast<std::size_t>(len)));
  if (!msg) return std::unexpected(OpenFailure::Malformed);
  return Opened{*header, std::move(*msg), packet.size()};
}

}  // namespace quorvel::quic::path
