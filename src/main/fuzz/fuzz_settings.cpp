// Feeds arbitrary bytes to the settings reader. A file that reads must write
// back to a text that reads to the same settings and writes identically.
#include "src/main/config.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = quorvel::parse_config(text);
    if (!config) return 0;
    std::string written = quorvel::write_config_text(*config);
    auto again = quorvel::parse_config(written);
    if (!again || !(*again == *config)) std::abort();
    if (quorvel::write_config_text(*again) != written) std::abort();
    return 0;
}
