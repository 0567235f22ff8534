#pragma once
// The one string escaping the program writes: the quotation mark, the backslash
// and the characters below U+0020 are escaped; everything else, U+007F and all
// non-ASCII text included, is written as itself.

#include <string>
#include <string_view>

namespace quorvel::wire {

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvel::wire
