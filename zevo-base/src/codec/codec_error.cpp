/*
 * Renders a DecodeError as English text, directly or through a stream, printing the position as an
 * offset or, for InvalidLength, as the length itself.
 */
#include "zevo-base/src/codec/codec_error.hpp"

namespace zevo::codec {

std::string DecodeError::message() const {
  const auto at = std::to_string(position);
  switch (kind) {
    case Kind::InvalidCharacter: return "invalid character at offset " + at;
    case Kind::InvalidLength: return "invalid length " + at;
    case Kind::InvalidPadding: return "invalid padding at offset " + at;
    case Kind::NonZeroTrailingBits: return "non-zero trailing bits at offset " + at;
  }
  // Reached only when kind holds none of the enumerators.
  return "invalid encoding";
}

std::ostream& operator<<(std::ostream& out, const DecodeError& error) { return out << error.message(); }

}  // namespace zevo::codec
