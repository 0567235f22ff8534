/*
 * Gives the shell tests a page table and a whole-file reader.
 */
#pragma once
#include "src/shell/asset_table.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace quorvel::shell::test {

const AssetTable& test_pages();

// Binary mode keeps the bytes unchanged; a file that can't be opened gives an empty string.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quorvel::shell::test
