// Keys and sealing of the control packets of one connection.
//
// Both sides take a 32-byte secret from the TLS exporter and derive, with libsodium's KDF, one key per direction
// (separate keys make reflected packets fail) and an 8-byte key id that names the connection to the receiving
// endpoint. Packets are sealed with ChaCha20-Poly1305 (IETF): nonce = 4 zero bytes and the big-endian sequence
// number, associated data = the 22 header bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quic/path/replay_window.hpp"
#include "quic/path/wire.hpp"

namespace quorvel::quic::path {

using SymmetricKey = std::array<std::uint8_t, 32>;
using PathSecret = std::array<std::uint8_t, 32>;

struct PathKeys {
  SymmetricKey client_to_server{};
  SymmetricKey server_to_client{};
  KeyId key_id{};
  friend bool operator==(const PathKeys&, const PathKeys&) = default;
};
// Equal on both sides of a connection.
PathKeys derive_path_keys(const PathSecret& secret);

// Seals one message as a whole packet, its body padded so the packet is `pad_to` bytes when that is larger.
std::vector<std::uint8_t> seal_packet(const SymmetricKey& key, const KeyId& key_id, std::uint64_t seq,
                                      const Message& msg, std::size_t pad_to = 0);

enum class OpenFailure {
  Unrecognised,    // not a control packet (classifier), or an unknown type
  Replay,          // sequence number 0, already seen, or too old
  Authentication,  // the tag did not verify under the peer's key
  Malformed,       // authenticated, but the body does not read strictly
};

struct Opened {
  Header header;
  Message msg;
  std::size_t size = 0;  // bytes on the wire
};

// The sending half of one connection's control channel. Sequence numbers start at 1 and grow by one per packet.
class ControlSealer {
 public:
  ControlSealer(SymmetricKey key, KeyId key_id) : key_(key), key_id_(key_id) {}
  // None once the sequence space is used up (never in practice): the layer then sends nothing more.
  std::optional<std::vector<std::uint8_t>> seal(const Message& msg, std::size_t pad_to = 0);
  std::uint64_t next_seq() const { return next_seq_; }

 private:
  SymmetricKey key_;
  KeyId key_id_;
  std::uint64_t next_seq_ = 1;
};

// The receiving half: replay check before decrypting, then decrypt, then mark.
class ControlOpener {
 public:
  explicit ControlOpener(SymmetricKey peer_key) : key_(peer_key) {}
  std::expected<Opened, OpenFailure> open(std::span<const std::uint8_t> packet);
  // Highest authenticated sequence number of the peer, 0 before the first.
  std::uint64_t highest_seq() const { return window_.highest(); }

 private:
  SymmetricKey key_;
  ReplayWindow window_;
};

}  // namespace quorvel::quic::path
