/*
 * Looks up assets by path and decompresses them on demand. Lookups scan the entry list in order
 * and hand the matching stream to brotli_decode, which accepts a stream only if it ends exactly
 * where its bytes end. Nothing decoded is cached, so each successful get pays for a full decode,
 * while a miss costs just the scan.
 */
#include "src/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace quorvel::shell {

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
    constexpr std::size_t input_chunk = 4096;
    // The deleter frees the decoder on every return path, including the early failures.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::string out;
    out.reserve(stream.size());
    std::size_t offset = 0;
    std::uint8_t buffer[16384];
    for (;;) {
        // A stream of 10000 bytes goes in as 4096, 4096 and 1808. An empty stream gives a chunk of
        // 0 and fails below as ended early.
        std::size_t chunk = std::min(input_chunk, stream.size() - offset);
        const std::uint8_t* next_in = stream.data() + offset;
        std::size_t avail_in = chunk;
        BrotliDecoderResult result;
        do {
            // The output buffer is reused from its start on each turn, while next_in and avail_in
            // carry on where the decoder stopped.
            std::uint8_t* next_out = buffer;
            std::size_t avail_out = sizeof buffer;
            result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                                   &next_out, nullptr);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        offset += chunk - avail_in;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean the entry is not what the build made.
            if (offset != stream.size() || avail_in != 0) return std::nullopt;
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        // Needs more input: a stream that ends here ended early.
        if (offset == stream.size()) return std::nullopt;
    }
}

// The first entry with this path decides: if its stream fails to decode, later entries are not
// tried.
std::optional<std::string> AssetTable::get(std::string_view path) const {
    for (const AssetEntry& e : data_.entries)
        if (e.path == path) return brotli_decode(e.compressed);
    return std::nullopt;
}

// The views point into the table's data and must not outlive it. Repeated hashes are kept, and
// several records for one page are all added.
std::vector<std::string_view> AssetTable::csp_hashes(std::string_view page) const {
    std::vector<std::string_view> out;
    for (const PageHashes& p : data_.page_hashes)
        if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    out.insert(out.end(), data_.global_script_hashes.begin(), data_.global_script_hashes.end());
    return out;
}

// Entries that fail to decode are left out, so the result can be shorter than entries(). All
// decoded bytes are held in memory together.
std::vector<std::pair<std::string_view, std::string>> AssetTable::all() const {
    std::vector<std::pair<std::string_view, std::string>> out;
    for (const AssetEntry& e : data_.entries)
        if (auto bytes = brotli_decode(e.compressed)) out.emplace_back(e.path, std::move(*bytes));
    return out;
}

}  // namespace quorvel::shell
