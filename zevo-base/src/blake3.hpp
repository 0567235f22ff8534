#pragma once

// BLAKE3 (hash, keyed hash, key derivation, extendable output), portable C++.
// Speed is not the goal here: the users hash small inputs (keys, record names, exporter output).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zevo::blake3 {

inline constexpr std::size_t key_length = 32;
inline constexpr std::size_t out_length = 32;

class Hasher {
 public:
  // Plain hash.
  Hasher();
  // Keyed hash (a MAC / PRF) under a 32-byte key.
  static Hasher keyed(std::span<const std::uint8_t, key_length> key);
  // Key derivation: `context` should be a hard-coded, globally unique, application-specific string.
  static Hasher derive_key(std::string_view context);

  Hasher& update(std::span<const std::uint8_t> input);
  Hasher& update(std::string_view input);

  // Writes out.size() bytes of output (any length, from offset 0). Does not change the state,
  // so more input can follow.
  void finalize(std::span<std::uint8_t> out) const;
  // The output starting at byte `offset` of the stream.
  void finalize_seek(std::uint64_t offset, std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, out_length> finalize() const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;

    std::size_t len() const { return 64 * std::size_t{blocks_compressed} + block_len; }
  };
  struct Output;

  Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
  Output final_output() const;

  std::array<std::uint32_t, 8> key_;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;  // 2^54 chunks is the most that fits in 2^64 bytes
  std::uint8_t cv_stack_len_ = 0;
  std::uint32_t flags_;
};

std::array<std::uint8_t, out_length> hash(std::span<const std::uint8_t> input);
std::array<std::uint8_t, out_length> keyed_hash(std::span<const std::uint8_t, key_length> key,
                                                std::span<const std::uint8_t> input);
// 32 bytes of key material derived from `material` under `context`.
std::array<std::uint8_t, key_length> derive_key(std::string_view context, std::span<const std::uint8_t> material);

}  // namespace zevo::blake3
