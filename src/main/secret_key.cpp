/*
 * Converts between the key's stored hex text and the key object, creating a key when the text does
 * not decode. The settings lock is held from the first look at the text until the save has ended,
 * so two callers cannot each generate a key: the second one finds the text the first one stored.
 */
#include "src/main/secret_key.hpp"

#include "src/lang/lang.hpp"
#include "src/main/app.hpp"
#include "src/main/settings_file.hpp"

#include <array>
#include <optional>

namespace quorvel {
namespace {

// Accepts exactly what to_hex writes, so uppercase digits give nothing too. "0a" decodes as 0 * 16
// + 10 = 10.
std::optional<std::array<std::uint8_t, 32>> decode_stored_key(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> bytes{};
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = std::uint8_t(hi * 16 + lo);
    }
    return bytes;
}

std::string to_hex(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

}  // namespace

std::expected<zevo::SecretKey, Error> secret_key(App& app) {
    std::lock_guard lock(app.settings_mutex);
    if (auto bytes = decode_stored_key(app.config.secret_key)) {
        auto key = zevo::SecretKey::from_bytes(*bytes);
        // Clears this local copy of the raw key once the key object is built.
        bytes->fill(0);
        return key;
    }
    auto key = zevo::SecretKey::generate();
    // Kept for the rollback: save_config writes the whole config, so the new text has to be in it
    // before the save is known to succeed.
    std::string previous = std::move(app.config.secret_key);
    app.config.secret_key = to_hex(key.to_bytes());
    if (auto saved = save_config(app.data_dir, app.config); !saved) {
        app.config.secret_key = std::move(previous);
        return std::unexpected(Error{tr("Der neue geheime Schlüssel konnte nicht gespeichert werden",
                                        "The new secret key couldn’t be saved"),
                                     {saved.error()}});
    }
    return key;
}

}  // namespace quorvel
