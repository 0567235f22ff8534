/*
 * Computes BLAKE3 hashes incrementally, in plain, keyed and key-derivation modes. Input is
 * gathered into 64-byte blocks, blocks are chained into 1024-byte chunks, and the values of
 * finished chunks are merged on a stack into a binary tree. The newest chunk stays open until more
 * input arrives, since until then it may be the last node on the right edge, or the root itself.
 * Finalizing folds that chunk with the stack without changing the hasher, so it can be repeated or
 * followed by more updates.
 */
#include "zevo-base/src/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace zevo::blake3 {

namespace {

constexpr std::size_t block_len = 64;
constexpr std::size_t chunk_len = 1024;

// Distinct bits, ORed into the last state word, so that equal bytes in different roles or modes
// compress differently.
enum : std::uint32_t {
  chunk_start = 1 << 0,
  chunk_end = 1 << 1,
  parent = 1 << 2,
  root = 1 << 3,
  keyed_hash_flag = 1 << 4,
  derive_key_context = 1 << 5,
  derive_key_material = 1 << 6,
};

constexpr std::array<std::uint32_t, 8> iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> permutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// n must stay within 1 to 31: a shift by 32 would be undefined. The callers use 16, 12, 8 and 7.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The first eight words of the result are the chaining value; all sixteen are used only for root
// output.
Words16 compress(const Words8& cv, const Words16& block, std::uint64_t counter, std::uint32_t len,
                 std::uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               iv[0], iv[1], iv[2], iv[3], static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32), len, flags};
  Words16 m = block;
  for (int round = 0; round < 7; ++round) {
    // Four calls mix the columns of the 4x4 state, the next four its diagonals, so each round
    // spreads changes across both.
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // Needs a second array: permuting in place would overwrite words that are still to be read.
    Words16 permuted;
    for (std::size_t i = 0; i < 16; ++i) permuted[i] = m[permutation[i]];
    m = permuted;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // This must come before the next line, or cv would leak into the chaining value.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Reads exactly 64 bytes, low byte first whatever the host's byte order, so shorter blocks must
// already be zero-padded.
Words16 words_of_block(const std::uint8_t* bytes) {
  Words16 w;
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 | std::uint32_t{bytes[4 * i + 2]} << 16 |
           std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

Words8 key_words(std::span<const std::uint8_t, key_length> key) {
  std::array<std::uint8_t, block_len> padded{};
  std::memcpy(padded.data(), key.data(), key_length);
  return first8(words_of_block(padded.data()));
}

}  // namespace

// The last compression before the root (or a parent): kept unfinished so the root flag and
// the output counter can be applied for any output length.
struct Hasher::Output {
  Words8 input_cv;
  Words16 block;
  // The chunk index for a chunk, 0 for a parent; root_bytes ignores it and counts output blocks
  // instead.
  std::uint64_t counter;
  std::uint32_t len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(input_cv, block, counter, len, flags)); }

  // Each output block is the same compression with another counter, so any offset is reached
  // directly. For offset 100 and 64 bytes, it starts at block 1, skips 36 bytes, takes 28, then
  // takes 36 from block 2.
  void root_bytes(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = offset / block_len;
    std::size_t skip = static_cast<std::size_t>(offset % block_len);
    std::size_t written = 0;
    while (written < out.size()) {
      const auto words = compress(input_cv, block, block_counter++, len, flags | root);
      std::uint8_t bytes[block_len];
      for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t j = 0; j < 4; ++j) bytes[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
      }
      const auto take = std::min(block_len - skip, out.size() - written);
      std::memcpy(out.data() + written, bytes + skip, take);
      written += take;
      skip = 0;
    }
  }
};

Hasher::Hasher() : Hasher(iv, 0) {}

Hasher::Hasher(const Words8& key, std::uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Hasher Hasher::keyed(std::span<const std::uint8_t, key_length> key) { return Hasher(key_words(key), keyed_hash_flag); }

// Hashes the context under its own flag first; that digest then serves as the key for the
// material.
Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(iv, derive_key_context);
  context_hasher.update(context);
  const auto context_key = context_hasher.finalize();
  return Hasher(key_words(context_key), derive_key_material);
}

Hasher& Hasher::update(std::string_view input) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Hasher& Hasher::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // Exactly 1024 bytes leave the chunk open and the stack untouched; byte 1025 closes it.
    if (chunk_.len() == chunk_len) {
      const auto cv = Output{chunk_.cv, words_of_block(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
                             chunk_.flags | chunk_end | (chunk_.blocks_compressed == 0 ? chunk_start : 0u)}
                          .chaining_value();
      // Both the number of chunks finished so far and the index of the next one.
      const auto total_chunks = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total_chunks);
      chunk_ = ChunkState{key_, total_chunks, {}, 0, 0, flags_};
    }
    const auto take = std::min(chunk_len - chunk_.len(), input.size());
    auto part = input.first(take);
    input = input.subspan(take);
    while (!part.empty()) {
      // A full block is compressed only once more input arrives: the last block needs chunk_end.
      if (chunk_.block_len == block_len) {
        chunk_.cv = first8(compress(chunk_.cv, words_of_block(chunk_.block.data()), chunk_.chunk_counter, block_len,
                                    chunk_.flags | (chunk_.blocks_compressed == 0 ? chunk_start : 0u)));
        ++chunk_.blocks_compressed;
        // A short final block is hashed with its padding, so stale bytes here would change the
        // result.
        chunk_.block.fill(0);
        chunk_.block_len = 0;
      }
      const auto n = std::min(block_len - chunk_.block_len, part.size());
      std::memcpy(chunk_.block.data() + chunk_.block_len, part.data(), n);
      chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + n);
      part = part.subspan(n);
    }
  }
  return *this;
}

void Hasher::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree: merge it into its parent.
  while ((total_chunks & 1) == 0) {
    // With 4 chunks (binary 100) this pops chunk 3, then the pair of chunks 1 and 2, leaving one
    // entry. The stack thus holds one entry per set bit of the count, which must not be zero.
    const auto& left = cv_stack_[--cv_stack_len_];
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(cv.begin(), cv.end(), block.begin() + 8);
    cv = Output{key_, block, 0, block_len, parent | flags_}.chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

// Folds from the top of the stack, where the smallest and most recent subtree lies. With three
// chunks, the open third becomes the right child of the stacked pair. Empty input yields a single
// zero block of length 0, flagged as both start and end.
Hasher::Output Hasher::final_output() const {
  Output output{chunk_.cv, words_of_block(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
                chunk_.flags | chunk_end | (chunk_.blocks_compressed == 0 ? chunk_start : 0u)};
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    const auto& left = cv_stack_[i - 1];
    const auto right = output.chaining_value();
    Words16 block;
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    // Left unfinished, since the last node built here is the root and needs its flag.
    output = Output{key_, block, 0, block_len, parent | flags_};
  }
  return output;
}

void Hasher::finalize(std::span<std::uint8_t> out) const { final_output().root_bytes(0, out); }

void Hasher::finalize_seek(std::uint64_t offset, std::span<std::uint8_t> out) const {
  final_output().root_bytes(offset, out);
}

std::array<std::uint8_t, out_length> Hasher::finalize() const {
  std::array<std::uint8_t, out_length> out;
  finalize(out);
  return out;
}

std::array<std::uint8_t, out_length> hash(std::span<const std::uint8_t> input) {
  return Hasher().update(input).finalize();
}

std::array<std::uint8_t, out_length> keyed_hash(std::span<const std::uint8_t, key_length> key,
                                                std::span<const std::uint8_t> input) {
  return Hasher::keyed(key).update(input).finalize();
}

std::array<std::uint8_t, key_length> derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  return Hasher::derive_key(context).update(material).finalize();
}

}  // namespace zevo::blake3
