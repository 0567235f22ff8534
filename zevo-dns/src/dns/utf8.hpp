// UTF-8 checks for texts that come off the wire.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zevo::dns {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// The bytes as text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace zevo::dns
