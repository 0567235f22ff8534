#pragma once

// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zevo::relay {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;  // none: the input ended inside a sequence

  // "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from index 3".
  std::string message() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// None when the bytes are valid UTF-8, else where and how they are not.
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

}  // namespace zevo::relay
