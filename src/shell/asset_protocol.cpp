/*
 * Turns a request path into the first stored asset that fits it, with a content type and, for
 * HTML, a script policy. serve_asset drives the rest: it decodes the path, builds a key with one
 * leading slash and asks the table for that key and its fallbacks in turn. The first candidate
 * that decompresses decides the answer; its name or bytes give the type, and the type decides
 * whether page_policy runs. No state is kept between requests.
 */
#include "src/shell/asset_protocol.hpp"
#include "src/wire/utf8.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quorvel::shell {
namespace {

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Gives -1 for a non-digit, which percent_decode takes as a sign to leave the escape as it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string page_policy(std::string_view configured, std::span<const std::string_view> script_hashes) {
    std::vector<std::string> directives;
    bool has_script_src = false;
    std::size_t start = 0;
    // start can equal the size, for empty text or after a final ';'; substr then yields an empty
    // piece, which is skipped. After the last piece start is size + 1 and the loop ends.
    while (start <= configured.size()) {
        std::size_t end = configured.find(';', start);
        if (end == std::string_view::npos) end = configured.size();
        std::string_view d = trim(configured.substr(start, end - start));
        if (!d.empty()) {
            std::string directive(d);
            // The space keeps longer names such as script-src-elem from matching. Without hashes
            // the directive passes through unchanged.
            if ((d == "script-src" || d.starts_with("script-src ")) && !script_hashes.empty()) {
                has_script_src = true;
                bool has_self = false;
                std::string_view rest = d.substr(std::string_view("script-src").size());
                for (std::size_t p = 0; p < rest.size();) {
                    std::size_t q = rest.find(' ', p);
                    if (q == std::string_view::npos) q = rest.size();
                    // Whole tokens are compared, so the word inside a longer source does not
                    // count.
                    if (rest.substr(p, q - p) == "'self'") has_self = true;
                    p = q + 1;
                }
                if (!has_self) directive += " 'self'";
                for (std::string_view h : script_hashes) (directive += ' ') += h;
            }
            directives.push_back(std::move(directive));
        }
        start = end + 1;
    }
    // With one hash H, "img-src *" becomes "img-src *; script-src 'self' H".
    if (!has_script_src && !script_hashes.empty()) {
        std::string directive = "script-src 'self'";
        for (std::string_view h : script_hashes) (directive += ' ') += h;
        directives.push_back(std::move(directive));
    }
    std::string out;
    for (const std::string& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text, so the '%' of a final "%4" is copied as it is.
        // Output is not scanned again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        raw += text[i];
    }
    std::string out;
    out.reserve(raw.size());
    // UTF-8 is checked after all escapes are decoded because one character can span several:
    // "%C3%A9" becomes two bytes that form one letter.
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = wire::decode_utf8(std::string_view(raw).substr(i)).length;
        // Length zero is taken as invalid; stepping over a single byte keeps the loop moving and
        // lets valid text after it survive.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, n);
            i += n;
        }
    }
    return out;
}

std::string mime_for(std::string_view key, std::string_view body) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> by_suffix{{
        {".html", "text/html"},   {".htm", "text/html"},        {".css", "text/css"},
        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
        {".png", "image/png"},    {".svg", "image/svg+xml"},    {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"},       {".ttf", "font/ttf"},
        {".txt", "text/plain"},   {".wasm", "application/wasm"},
    }};
    // The comparison is case-sensitive. No suffix is the tail of another, so table order does not
    // matter: "a.woff2" does not end in ".woff".
    for (const auto& [suffix, mime] : by_suffix)
        if (ends_with(key, suffix)) return std::string(mime);
    if (body.starts_with("\x89PNG")) return "image/png";
    if (body.starts_with("wOF2")) return "font/woff2";
    return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view configured_policy,
                                         std::string_view request_path) {
    std::string_view path = request_path;
    // One trailing slash goes here, while the loop below drops every leading one, including those
    // decoded from "%2F".
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string_view rest = decoded;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::string key = "/" + std::string(rest.empty() ? std::string_view("index.html") : rest);

    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", so an
    // unknown path gets the start page if that decodes.
    const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html", "/index.html"};
    for (const std::string& candidate : candidates) {
        auto bytes = table.get(candidate);
        if (!bytes) continue;
        // Braced initialisers run left to right, so mime_for reads the bytes before they are moved
        // into the body.
        AssetResponse response{candidate, mime_for(candidate, *bytes), std::move(*bytes), std::nullopt};
        if (response.mime == "text/html") {
            auto hashes = table.csp_hashes(candidate);
            response.content_security_policy = page_policy(configured_policy, hashes);
        }
        return response;
    }
    return std::nullopt;
}

}  // namespace quorvel::shell
