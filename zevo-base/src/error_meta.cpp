/*
 * Formats a captured source location; doubled braces in the pattern print single ones.
 */
#include "zevo-base/src/error_meta.hpp"

#include <fmt/format.h>

namespace zevo {

std::string Meta::debug() const {
  return fmt::format("Meta {{ location: {}:{}:{} }}", location.file_name(), location.line(), location.column());
}

}  // namespace zevo
