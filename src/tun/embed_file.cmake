# Writes the bytes of INPUT as a C++ array behind quorvel::tun::embedded_driver() into OUTPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new" "// Generated from the driver library at build time.
#include \"src/tun/driver_library.hpp\"

namespace quorvel::tun {
namespace {
alignas(16) const std::uint8_t driver_bytes[${size}] = {
${bytes}
};
}  // namespace

std::span<const std::uint8_t> embedded_driver() { return driver_bytes; }

}  // namespace quorvel::tun
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
