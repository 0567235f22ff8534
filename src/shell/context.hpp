#pragma once
// The shell's application context: configuration, package information, the
// embedded assets with their hashes, the resolved page permissions and the
// default window icon. Built once at start-up, then owned by the shell.

#include "src/shell/asset_table.hpp"
#include "src/shell/capability.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

inline constexpr std::string_view product_name = "Quorvel";
inline constexpr std::string_view version_text = "0.3.2";
inline constexpr std::string_view application_id = "org.quorvel.Quorvel";
inline constexpr std::string_view package_name = "quorvel";
inline constexpr std::string_view package_description = "Quorvel \u2013 virtuelles LAN \u00fcber das Internet";
inline constexpr std::string_view package_authors = "Quorvel developers";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
// The asset that carries the program's icon.
inline constexpr std::string_view icon_asset = "/logo.png";

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct RgbaImage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // 4 bytes per pixel, rows top to bottom
};

// Decodes a PNG (or any image format gdk-pixbuf reads) into RGBA; nothing on failure.
std::optional<RgbaImage> decode_rgba(std::string_view encoded);

struct ShellContext {
    std::string product_name;
    SemVer version;
    std::string identifier;
    std::string csp;
    std::string description;
    const AssetTable* assets = nullptr;
    Permissions permissions;
    std::optional<RgbaImage> default_icon;
    std::string bridge_script;  // injected into every page before its own scripts
};

// Builds the context from constant data. A version text that is not a semantic
// version is a build fault and aborts.
ShellContext generated_context(const AssetTable& assets);

// Runs `build` on a thread with an 8 MiB stack and waits for it. If the thread
// cannot be created the process ends with "unable to create thread with 8MiB stack".
ShellContext build_on_context_thread(const std::function<ShellContext()>& build);

// Writes "<text>" to standard error, flushes standard output and ends the process
// at once with exit code 1 (nothing is unwound).
[[noreturn]] void fatal_error(std::string_view text);

}  // namespace quorvel::shell
