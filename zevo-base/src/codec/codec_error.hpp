#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace zevo::codec {

// Why a text did not decode. `position` is the byte offset of the offending character,
// or the text length for errors that concern the whole text.
struct DecodeError {
  enum class Kind {
    InvalidCharacter,    // a byte outside the alphabet
    InvalidLength,       // a length no encoded text can have
    InvalidPadding,      // padding in the wrong place or of the wrong amount
    NonZeroTrailingBits, // the unused low bits of the last character are set
  };
  Kind kind;
  std::size_t position = 0;

  // "invalid character at offset 3" and the like.
  std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::ostream& operator<<(std::ostream& out, const DecodeError& error);

}  // namespace zevo::codec
