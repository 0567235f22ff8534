/*
 * Holds one process-wide language flag, German until set; relaxed atomics suffice because no other
 * data is published through it.
 */
#include "src/lang/lang.hpp"

#include <atomic>

namespace quorvel {
namespace {
std::atomic<bool> g_english{false};
}

bool english() { return g_english.load(std::memory_order_relaxed); }
void set_english(bool on) { g_english.store(on, std::memory_order_relaxed); }

std::string tr(std::string_view de, std::string_view en) { return std::string(english() ? en : de); }

}  // namespace quorvel
