#pragma once
// The invitation code and the one cleaning rule for names.

#include "zevo-base/src/key.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Fixed by the code format.
inline constexpr std::string_view INVITE_PREFIX = "QV-";
inline constexpr std::size_t MAX_NAME_CHARS = 24;
inline constexpr std::string_view UNNAMED = "Unbenannt";  // German in both languages

// "QV-" and the 52 base32 capitals of the host's id: 55 characters.
std::string invite_code(const zevo::PublicKey& host_id);

// Trims white space, drops a leading "QV-" or "qv-", keeps only ASCII letters
// and digits, and reads the rest as an endpoint id (64 lowercase hex or base32
// in either case). Nothing when that fails.
std::optional<zevo::PublicKey> read_invite_code(std::string_view code);

// Trims Unicode white space at both ends, drops control characters
// (U+0000-U+001F, U+007F-U+009F), keeps at most 24 characters; "Unbenannt"
// when nothing is left. Invalid UTF-8 bytes count as U+FFFD.
std::string sanitize_name(std::string_view name);

// The text with every byte that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace quorvel
