/*
 * Turns raw bytes from a virtual fill() into integers and reals, with one source backed by
 * libsodium and one that repeats for a given seed. The derived numbers all start from next_u64(),
 * so a source only has to supply bytes.
 */
#include "rt/random.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace quorvel::rt {

std::uint64_t Random::next_u64() {
    std::uint8_t b[8];
    fill(b);
    std::uint64_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

std::uint32_t Random::next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

std::uint64_t Random::below(std::uint64_t bound) {
    if (bound == 0) std::abort();
    // Rejection keeps the result unbiased: drop the top partial range.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    for (;;) {
        auto v = next_u64();
        // For bound 10 the limit is 2^64 - 6, a multiple of 10, so the top six values are drawn
        // again.
        if (v < limit) return v % bound;
    }
}

std::int64_t Random::uniform_int(std::int64_t low, std::int64_t high) {
    if (low > high) std::abort();
    // Unsigned subtraction avoids signed overflow: low -3 and high 2 give a span of 5, and
    // below(6) picks the offset.
    auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    // For the full range, span + 1 would wrap to 0 and below() would abort; any 64-bit pattern is
    // valid here.
    if (span == std::numeric_limits<std::uint64_t>::max())
        return static_cast<std::int64_t>(next_u64());
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + below(span + 1));
}

double Random::uniform_real() {
    // 53 random bits fill a double's mantissa exactly.
    return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

SodiumRandom::SodiumRandom() {
    if (sodium_init() < 0) std::abort();
}

void SodiumRandom::fill(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

Random& system_random() {
    static SodiumRandom random;
    return random;
}

SeededRandom::SeededRandom(std::uint64_t seed) {
    // splitmix64 spreads any seed, also 0, over the whole state.
    for (auto& s : state_) {
        seed += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        s = z ^ (z >> 31);
    }
}

std::uint64_t SeededRandom::step() {
    auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
    // Held for the whole request, so concurrent calls cannot interleave their steps within one
    // buffer.
    std::lock_guard lock(mutex_);
    std::size_t i = 0;
    while (i < out.size()) {
        auto v = step();
        // The unused tail of the last step is discarded: 12 bytes advance the state twice, just as
        // 16 do.
        auto n = std::min<std::size_t>(8, out.size() - i);
        std::memcpy(out.data() + i, &v, n);
        i += n;
    }
}

}  // namespace quorvel::rt
