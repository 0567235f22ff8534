// Time as protocol code sees it: a steady Instant and a wall-clock time, read
// through an injected Clock so tests can drive time by hand.
#pragma once

#include <atomic>
#include <chrono>

namespace quorvel::rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using SystemTime = std::chrono::system_clock::time_point;

// Thread-safe: now() may be called from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual SystemTime system_now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() const override { return std::chrono::system_clock::now(); }
};

// Stands still until advanced. Starts at an arbitrary fixed instant (far from
// the epoch, so that subtracting durations stays valid) and, for wall time,
// at 2025-01-01T00:00:00Z.
class ManualClock final : public Clock {
public:
    ManualClock() = default;
    explicit ManualClock(Instant start) : steady_(start.time_since_epoch().count()) {}

    Instant now() const override { return Instant(Duration(steady_.load())); }
    SystemTime system_now() const override {
        return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(system_.load())));
    }

    // Moves both clocks forward by `d` (>= 0).
    void advance(Duration d) {
        steady_.fetch_add(d.count());
        system_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }
    void set_system(SystemTime t) {
        system_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    }

private:
    static constexpr Duration::rep start_steady =
        std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365)).count();
    static constexpr std::chrono::nanoseconds::rep start_system = 1735689600LL * 1'000'000'000LL;
    std::atomic<Duration::rep> steady_{start_steady};
    std::atomic<std::chrono::nanoseconds::rep> system_{start_system};
};

}  // namespace quorvel::rt
