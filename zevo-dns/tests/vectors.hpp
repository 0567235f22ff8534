// Reads the committed vector files ("|"-separated lines).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "zevo-base/src/codec/hex.hpp"

namespace zevo::testing {

// Returns one row per line and keeps empty fields: "a||b" gives three, and a blank line gives a
// row with one empty field. A file that cannot be opened gives no rows and no error, so callers
// should check the row count.
inline std::vector<std::vector<std::string>> read_vectors(const std::string& file) {
  std::ifstream in(std::string(QUORVEL_DNS_VECTORS) + "/" + file);
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      auto bar = line.find('|', start);
      fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

inline std::vector<std::uint8_t> unhex(const std::string& s) { return codec::hex::decode(s).value(); }

}  // namespace zevo::testing
