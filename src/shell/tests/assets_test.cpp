/*
 * Exercises the way from a stored Brotli stream to a served response: lookup by key, decoding,
 * script hashes, resolution of request paths, MIME choice and the policy sent with pages. Several
 * tests share the table from test_pages() and check it against values worked out separately,
 * either from the page files on disk or with the local SHA-256 helper, so the table is not
 * compared with itself. The remaining tests feed literal inputs to the small functions underneath.
 */
#include "src/shell/asset_protocol.hpp"
#include "src/shell/asset_table.hpp"
#include "src/shell/context.hpp"
#include "src/shell/tests/test_pages.hpp"

#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <array>
#include <vector>

namespace quorvel::shell {
namespace {

using test::read_file;
using test::test_pages;

// Gives the hash the form a policy uses: 32 digest bytes become 44 Base64 characters with padding,
// and the quotes and prefix add 9, hence the 53 checked further down.
std::string sha256_source(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // The macro counts the terminating zero as well, so b64 can become a std::string without a
    // length.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

TEST(AssetTable, EveryEntryDecodesToTheFileBytes) {
    const auto& table = test_pages();
    // Fatal on purpose: with an empty table the loop below would pass without checking anything.
    // Adding or removing an entry changes both counts in this test.
    ASSERT_EQ(table.entries().size(), 7u);
    for (const AssetEntry& e : table.entries()) {
        SCOPED_TRACE(std::string(e.path));
        auto bytes = table.get(e.path);
        ASSERT_TRUE(bytes);
        // Keys begin with a slash, so directory and key join without a separator.
        EXPECT_EQ(*bytes, read_file(std::string(SHELL_TEST_PAGES_DIR) + std::string(e.path)));
    }
    EXPECT_EQ(table.all().size(), 7u);
    // Exact byte-wise keys: no folding, no missing slash.
    EXPECT_FALSE(table.get("/INDEX.HTML"));
    EXPECT_FALSE(table.get("index.html"));
    EXPECT_FALSE(table.get("/index.html "));
}

TEST(AssetTable, HashesOfAPageAreItsOwnThenTheGlobalScriptHash) {
    const auto& table = test_pages();
    std::string script_hash = sha256_source(read_file(std::string(SHELL_TEST_PAGES_DIR) + "/app.js"));
    EXPECT_EQ(script_hash.size(), 53u);
    // The style sheet is expected to give the same single hash as the page, so the result does not
    // depend on the path naming an HTML file.
    EXPECT_EQ(table.csp_hashes("/index.html"), std::vector<std::string_view>{script_hash});
    EXPECT_EQ(table.csp_hashes("/style.css"), std::vector<std::string_view>{script_hash});
}

TEST(BrotliDecode, BrokenStreamsGiveNothing) {
    const auto& table = test_pages();
    // app.js is long enough that its stream spans several bytes of compressed data.
    std::span<const std::uint8_t> good;
    // The span only views the compressed data, which is why it is copied into a vector before
    // being altered.
    for (const auto& e : table.entries())
        if (e.path == "/app.js") good = e.compressed;
    // More than 8 bytes also keeps the two corrupted positions apart: at 9 bytes they are index 4
    // and index 1.
    ASSERT_GT(good.size(), 8u);
    std::vector<std::uint8_t> bytes(good.begin(), good.end());
    // The untouched stream has to decode first, or the refusals below would prove nothing about
    // the damage.
    ASSERT_TRUE(brotli_decode(bytes));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
    };
    // Lacks just the last byte, so a decoder that returned whatever it had produced by then would
    // be caught.
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 1);
    std::vector<std::uint8_t> trailing = bytes;
    // The stream itself is complete here; the extra zero byte alone has to make the decoder refuse
    // it.
    trailing.push_back(0);
    std::vector<std::uint8_t> corrupt = bytes;
    // Brotli carries no checksum, so a single changed byte might still decode to some other text.
    // Two positions are altered to break the stream's structure.
    corrupt[corrupt.size() / 2] ^= 0xFF;
    corrupt[1] ^= 0x5A;
    const std::array<Case, 4> cases{{{"empty", {}}, {"ends early", truncated}, {"bytes after the end", trailing},
                                     {"corrupt", corrupt}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(brotli_decode(c.stream));
    }
}

TEST(BrotliDecode, StreamsLongerThanOneInputChunk) {
    // Random bytes do not compress, so the stream spans many 4096-byte input chunks.
    std::string data(100000, '\0');
    randombytes_buf(data.data(), data.size());
    std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(data.size()));
    // Passed in as the room available and overwritten with the length written, which the resize
    // then applies. The buffer has the encoder's own upper bound, so incompressible input fits
    // too.
    std::size_t size = stream.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const std::uint8_t*>(data.data()), &size, stream.data()));
    stream.resize(size);
    ASSERT_GT(stream.size(), 3 * 4096u);
    EXPECT_EQ(brotli_decode(stream), data);
    // Removes a whole chunk's worth of input, so the data runs out after much of the output has
    // already been decoded.
    stream.resize(stream.size() - 4096);
    EXPECT_FALSE(brotli_decode(stream));
}

// Each row names a request, the key it must resolve to and the type. For example "/sub" is no key
// itself and ends at "/sub/index.html", while "/caf%20%C3.txt" decodes to a name with a
// replacement character, matches nothing and gets the start page.
TEST(ServeAsset, RequestPathsResolveLikeTheShell) {
    const auto& table = test_pages();
    struct Case {
        const char* name;
        const char* request;
        const char* key;
        const char* mime;
    };
    // The size must equal the number of rows: a larger one would compile and leave rows of null
    // pointers at the end.
    const std::array<Case, 14> cases{{
        {"root", "/", "/index.html", "text/html"},
        {"empty", "", "/index.html", "text/html"},
        {"no leading slash", "index.html", "/index.html", "text/html"},
        {"style sheet", "/style.css", "/style.css", "text/css"},
        {"script", "/app.js", "/app.js", "text/javascript"},
        {"image", "/logo.png", "/logo.png", "image/png"},
        {"html appended", "/about", "/about.html", "text/html"},
        {"folder index", "/sub", "/sub/index.html", "text/html"},
        {"trailing slash", "/sub/", "/sub/index.html", "text/html"},
        {"unknown falls back to the page", "/nope", "/index.html", "text/html"},
        {"percent-decoded", "/caf%20%C3%A9.txt", "/caf \xC3\xA9.txt", "text/plain"},
        {"invalid utf-8 is replaced, then unknown", "/caf%20%C3.txt", "/index.html", "text/html"},
        {"bad escape stays literal", "/%ZZ", "/index.html", "text/html"},
        {"repeated leading slashes", "//style.css", "/style.css", "text/css"},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = serve_asset(table, content_security_policy, c.request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->key, c.key);
        EXPECT_EQ(response->mime, c.mime);
        // For fallback rows this compares with the start page's bytes, so the caller gets a full
        // page and not an error.
        EXPECT_EQ(response->body, *table.get(c.key));
        // The policy goes with HTML only; style sheets, scripts, images and text must come without
        // one.
        EXPECT_EQ(response->content_security_policy.has_value(), std::string_view(c.mime) == "text/html");
    }
}

TEST(ServeAsset, PagePolicyIsTheConfiguredOnePlusTheScriptHash) {
    const auto& table = test_pages();
    auto response = serve_asset(table, content_security_policy, "/");
    ASSERT_TRUE(response && response->content_security_policy);
    std::string hash = sha256_source(read_file(std::string(SHELL_TEST_PAGES_DIR) + "/app.js"));
    // The configured policy has no script-src, so the directive is appended at the end with 'self'
    // and then the hash.
    EXPECT_EQ(*response->content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' " + hash);
}

// With an empty table the fallback page is missing too, so neither the root nor a named file can
// produce a response.
TEST(ServeAsset, NothingWhenEvenThePageIsMissing) {
    const AssetTable empty(AssetTableData{});
    EXPECT_FALSE(serve_asset(empty, content_security_policy, "/"));
    EXPECT_FALSE(serve_asset(empty, content_security_policy, "/style.css"));
}

TEST(PagePolicy, ScriptSourcesAreMergedIntoTheDirective) {
    // The rows hold spans over this array, so it has to outlive them.
    const std::array<std::string_view, 1> h{"'sha256-x'"};
    struct Case {
        const char* name;
        const char* configured;
        std::span<const std::string_view> hashes;
        const char* expected;
    };
    // An existing script-src is extended in place and keeps its position. Without hashes not even
    // 'self' is added, so 'none' keeps its meaning. In the last row the text between and after the
    // two semicolons is blank and disappears.
    const std::array<Case, 5> cases{{
        {"directive added", "default-src 'self'", h, "default-src 'self'; script-src 'self' 'sha256-x'"},
        {"self added to an existing directive", "script-src 'unsafe-eval'; img-src data:", h,
         "script-src 'unsafe-eval' 'self' 'sha256-x'; img-src data:"},
        {"self not doubled", "script-src 'self'", h, "script-src 'self' 'sha256-x'"},
        {"no hashes leaves the policy", "default-src 'self'; script-src 'none'", {},
         "default-src 'self'; script-src 'none'"},
        {"empty pieces and blanks dropped", " default-src 'self' ;; ", h,
         "default-src 'self'; script-src 'self' 'sha256-x'"},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_policy(c.configured, c.hashes), c.expected);
    }
}

TEST(PercentDecode, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Incomplete escapes stay as written. Bytes that are not valid UTF-8 become U+FFFD (EF BF BD),
    // one for "%ff" and two for "%C0%AF", so the overlong form never turns into a slash.
    const std::array<Case, 7> cases{{
        {"plain", "plain"},
        {"a%20b", "a b"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%", "%"},
        {"%4", "%4"},
        {"%ff", "\xEF\xBF\xBD"},
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form of '/'
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percent_decode(c.in), c.out);
    }
}

// The extension decides first, even for empty content. Without one the leading bytes are looked
// at, and six of the eight PNG signature bytes must be enough.
TEST(MimeFor, ByNameThenByContent) {
    EXPECT_EQ(mime_for("/schrift/a.woff2", ""), "font/woff2");
    EXPECT_EQ(mime_for("/schrift/OFL-jost.txt", ""), "text/plain");
    EXPECT_EQ(mime_for("/blob", "\x89PNG\r\n"), "image/png");
    EXPECT_EQ(mime_for("/blob", "xyz"), "application/octet-stream");
}

}  // namespace
}  // namespace quorvel::shell
