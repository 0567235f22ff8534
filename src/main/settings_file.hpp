#pragma once
// Loading and saving "quorvel.json" in the data folder.

#include "src/main/config.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace quorvel {

// Reads the settings. A missing file gives the defaults silently. A file that
// cannot be read or parsed gives the defaults too, but is first renamed to
// "quorvel.json.broken" (replacing an older one) with a warning, so that the
// next save cannot destroy the secret key and the saved networks in it.
Config load_config(const std::filesystem::path& data_dir);

// Writes the settings whole: an exclusively created temporary file
// "quorvel.json.tmp" (no links followed, mode 0600), flushed to disk, renamed
// over "quorvel.json", then the folder flushed. A failure is logged at error
// level and returned; the file then keeps its previous complete content.
// The caller holds the settings lock.
std::expected<void, std::string> save_config(const std::filesystem::path& data_dir, const Config& config);

}  // namespace quorvel
