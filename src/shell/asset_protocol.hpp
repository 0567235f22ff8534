#pragma once
// What the custom URI scheme answers for a request path: the asset's exact bytes,
// a content type and, for HTML pages, the content security policy header.
// Pure functions; any thread.

#include "src/shell/asset_table.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::shell {

struct AssetResponse {
    std::string key;   // the asset that answered, "/index.html"
    std::string mime;  // "text/html", "font/woff2", ...
    std::string body;  // the decompressed bytes, unchanged
    std::optional<std::string> content_security_policy;  // HTML pages only
};

// The configured policy with the page's hash sources added to "script-src"
// ("'self'" first if missing, then the hashes); a missing directive is created.
std::string page_policy(std::string_view configured, std::span<const std::string_view> script_hashes);

// Percent-decodes `text`; bytes that do not form valid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// The content type for an asset, from its name (and, for unknown names, its bytes).
std::string mime_for(std::string_view key, std::string_view body);

// Resolves a request path: trailing "/" dropped, percent-decoded, "" means
// "index.html"; when the key is not in the table it tries key + ".html",
// key + "/index.html", then "/index.html". Nothing when none of them decodes.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view configured_policy,
                                         std::string_view request_path);

}  // namespace quorvel::shell
