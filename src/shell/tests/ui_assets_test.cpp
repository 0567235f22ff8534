// The real page table: the nine files of ui/, in table order, with exact bytes.
#include "src/shell/asset_protocol.hpp"
#include "src/shell/asset_table.hpp"
#include "src/shell/context.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <iterator>

namespace quorvel::shell {
const AssetTable& ui_assets();

namespace {

// The key's leading slash joins it to the directory. A file that can't be opened reads as empty,
// which callers must tell from real content.
std::string read_ui(std::string_view key) {
    std::ifstream in(std::string(QUORVEL_UI_DIR) + std::string(key), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UiAssets, TheNineFilesInTableOrderWithExactBytes) {
    const std::array<std::string_view, 9> order{
        "/index.html",  "/schrift/inter-latin-ext-opsz-normal.woff2", "/schrift/OFL-jost.txt",
        "/schrift/inter-latin-opsz-normal.woff2", "/logo.png", "/style.css", "/schrift/OFL-inter.txt",
        "/app.js", "/schrift/jost-latin-600-normal.woff2"};
    const auto& entries = ui_assets().entries();
    // Fatal on purpose, because the loop below indexes the entries by the positions in `order`.
    ASSERT_EQ(entries.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(std::string(order[i]));
        EXPECT_EQ(entries[i].path, order[i]);
        auto bytes = ui_assets().get(order[i]);
        ASSERT_TRUE(bytes);
        std::string file = read_ui(order[i]);
        // Without this check a missing file, read as empty, would match an asset that is empty
        // too.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(*bytes, file);
        auto served = serve_asset(ui_assets(), content_security_policy, order[i]);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->body, file);
        // Only the index page may carry a policy; the other eight files must be served without
        // one.
        EXPECT_EQ(served->content_security_policy.has_value(), order[i] == "/index.html");
    }
}

// Hashes app.js from disk and expects that hash in the served policy, so a script changed without
// its policy fails here.
TEST(UiAssets, PagePolicyListsSelfAndExactlyTheScriptHash) {
    std::string script = read_ui("/app.js");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
    // The encoded length includes the terminating zero, so the buffer can be read as a C string
    // below.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    const std::string hash = "'sha256-" + std::string(b64) + "'";
    // 32 digest bytes make 44 base64 characters; the opening quote with "sha256-" adds 8 and the
    // closing quote 1, giving 53.
    ASSERT_EQ(hash.size(), 53u);
    // Three spellings of the start page, each of which must be served with the policy.
    for (const char* request : {"/", "index.html", "/index.html"}) {
        SCOPED_TRACE(request);
        auto served = serve_asset(ui_assets(), content_security_policy, request);
        ASSERT_TRUE(served && served->content_security_policy);
        // Compared as a whole string, so an added source or a changed order fails as well.
        EXPECT_EQ(*served->content_security_policy,
                  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' " +
                      hash);
    }
}

}  // namespace
}  // namespace quorvel::shell
