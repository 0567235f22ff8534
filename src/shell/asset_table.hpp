#pragma once
// The web assets carried in the executable: brotli streams made at build time,
// decoded anew on every lookup. Read-only after construction; any thread may use it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::shell {

struct AssetEntry {
    std::string_view path;                    // "/index.html": file path below the front-end folder
    std::span<const std::uint8_t> compressed; // brotli stream (RFC 7932)
};

// Content-security source expressions that belong to one HTML page only.
struct PageHashes {
    std::string_view page;  // "/index.html"
    std::span<const std::string_view> hashes;
};

struct AssetTableData {
    std::span<const AssetEntry> entries;
    // Hash sources for the script files, valid for every HTML page ("'sha256-…'").
    std::span<const std::string_view> global_script_hashes;
    std::span<const PageHashes> page_hashes;
};

class AssetTable {
public:
    explicit AssetTable(AssetTableData data) : data_(data) {}

    // The decompressed bytes of the asset whose path equals `path` byte for byte;
    // nothing for an unknown path or a stream that fails to decode or ends early.
    std::optional<std::string> get(std::string_view path) const;

    // The hash sources of `page`: its own entries first, then the global ones.
    std::vector<std::string_view> csp_hashes(std::string_view page) const;

    // Every asset that decodes, as (path, bytes), in table order.
    std::vector<std::pair<std::string_view, std::string>> all() const;

    std::span<const AssetEntry> entries() const { return data_.entries; }

private:
    AssetTableData data_;
};

// Decodes one brotli stream, feeding the decoder at most 4096 bytes at a time.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace quorvel::shell
