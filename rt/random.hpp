// Randomness as protocol code sees it, injected so tests can seed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace quorvel::rt {

// Thread-safe: every member may be called from any thread.
class Random {
public:
    virtual ~Random() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;

    std::uint64_t next_u64();
    std::uint32_t next_u32();
    // Uniform in [0, bound); bound > 0.
    std::uint64_t below(std::uint64_t bound);
    // Uniform in [low, high] (inclusive).
    std::int64_t uniform_int(std::int64_t low, std::int64_t high);
    // Uniform in [0, 1).
    double uniform_real();
    // Uniform in [low, high).
    double uniform_real(double low, double high) { return low + (high - low) * uniform_real(); }
    bool coin() { return (next_u32() & 1) != 0; }
};

// The operating system's generator through libsodium.
class SodiumRandom final : public Random {
public:
    SodiumRandom();
    void fill(std::span<std::uint8_t> out) override;
};

// A process-wide SodiumRandom.
Random& system_random();

// Deterministic for a given seed (xoshiro256**); for tests and simulations.
// Not for keys.
class SeededRandom final : public Random {
public:
    explicit SeededRandom(std::uint64_t seed);
    void fill(std::span<std::uint8_t> out) override;

private:
    std::uint64_t step();  // under mutex_
    std::mutex mutex_;     // guards state_
    std::uint64_t state_[4];
};

}  // namespace quorvel::rt
