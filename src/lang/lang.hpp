#pragma once
// The process-wide interface language and the German/English text picker.

#include <string>
#include <string_view>

namespace quorvel {

// True means English. Set at start-up from --lang and by the page's language command;
// read without a lock whenever a two-language text is made.
bool english();
void set_english(bool on);

// Picks the German or the English text by the language flag at the moment of the call.
// A text already made is not translated later.
std::string tr(std::string_view de, std::string_view en);

}  // namespace quorvel
