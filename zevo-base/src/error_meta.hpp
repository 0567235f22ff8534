#pragma once

#include <source_location>
#include <string>

namespace zevo {

// Where an error value was made; carried by errors whose Debug form shows their origin.
struct Meta {
  std::source_location location;

  // "Meta { location: file.cpp:12:5 }"
  std::string debug() const;
};

}  // namespace zevo
