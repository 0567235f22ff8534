/*
 * Checks the settings from text up to the secret key: first the writer and parser on plain
 * strings, then loading and saving in a temporary folder, and last the key, which is created on
 * demand and stored through the same file. The parser either takes a whole text or refuses it, and
 * the file tests build on that: a refused file is set aside and defaults are used. Log output is
 * redirected for the whole process while a LogCapture lives, so use one at a time.
 */
#include "src/main/config.hpp"
#include "src/main/secret_key.hpp"
#include "src/main/settings_file.hpp"
#include "src/main/tests/fakes.hpp"

#include "rt/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace quorvel {
namespace {

using testing::Fixture;
using testing::TempDir;

// The result is dereferenced unchecked, so pass valid dotted addresses only.
Ipv4 ip(const char* text) { return *wire::parse_ipv4_strict(text); }

// Reads the exact bytes; a file that cannot be opened gives an empty string, so check for
// existence separately where that matters.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Keeps the permission bits alone, without the file type. A failed stat is reported as a test
// failure and gives 0, because st starts out zeroed.
mode_t file_mode(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Collects log lines for the duration of a test.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        rt::set_log_filter("quorvel=debug");
        rt::set_log_colour(false);
        // The sink holds a pointer to this object, so a LogCapture must stay where it was built.
        rt::set_log_output([this](std::string_view l) { lines.emplace_back(l); });
    }
    ~LogCapture() {
        // The sink must be removed before lines is destroyed, or the next log line would write
        // into a dead vector.
        rt::set_log_output({});
        rt::set_log_filter("");
    }
    bool has(std::string_view part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST(SettingsText, PrettyWriterBytes) {
    EXPECT_EQ(write_config_text(Config{}), "{\n  \"name\": \"\",\n  \"secret_key\": \"\",\n  \"networks\": []\n}");

    Config c{"Jörg \"J\"\t\x01\x7f", std::string(64, 'a'),
             {SavedNetwork{Role::Host, "LAN", "h1", std::nullopt, {}, 0},
              SavedNetwork{Role::Member, "Ü", "h2", ip("10.77.0.7"),
                           {KnownMember{"m1", "A\\B", ip("10.77.0.2")}, KnownMember{"m2", "", ip("10.77.0.254")}},
                           18446744073709551615ull}}};
    const std::string expected =
        "{\n"
        "  \"name\": \"J\xc3\xb6rg \\\"J\\\"\\t\\u0001\x7f\",\n"
        "  \"secret_key\": \"" + std::string(64, 'a') + "\",\n"
        "  \"networks\": [\n"
        "    {\n"
        "      \"role\": \"host\",\n"
        "      \"name\": \"LAN\",\n"
        "      \"host_id\": \"h1\",\n"
        "      \"my_ip\": null,\n"
        "      \"members\": [],\n"
        "      \"last_used\": 0\n"
        "    },\n"
        "    {\n"
        "      \"role\": \"member\",\n"
        "      \"name\": \"\xc3\x9c\",\n"
        "      \"host_id\": \"h2\",\n"
        "      \"my_ip\": \"10.77.0.7\",\n"
        "      \"members\": [\n"
        "        {\n"
        "          \"id\": \"m1\",\n"
        "          \"name\": \"A\\\\B\",\n"
        "          \"ip\": \"10.77.0.2\"\n"
        "        },\n"
        "        {\n"
        "          \"id\": \"m2\",\n"
        "          \"name\": \"\",\n"
        "          \"ip\": \"10.77.0.254\"\n"
        "        }\n"
        "      ],\n"
        "      \"last_used\": 18446744073709551615\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(write_config_text(c), expected);
    // Reading the text back must give an equal Config, which also covers a null my_ip, an empty
    // member list and the 64-bit limit.
    auto back = parse_config(expected);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
}

TEST(SettingsText, AcceptedVariants) {
    struct Case {
        const char* name;
        std::string text;
        Config expected;
    };
    const SavedNetwork host_net{Role::Host, "n", "h", std::nullopt, {}, 0};
    // Array forms are read by position. A network is role, name, host ID, address, members, last
    // use; ["host","n","h"] stops after three, so the rest take their defaults. Unknown keys are
    // dropped at each level, whatever they hold.
    const std::vector<Case> cases{
        {"keys in any order, only name", R"({"name":"A"})", Config{"A", "", {}}},
        {"unknown keys at every level dropped",
         R"({"x":{"y":[1,{"z":null}]},"networks":[{"role":"host","name":"n","host_id":"h","extra":1,)"
         R"("members":[{"id":"i","name":"m","ip":"10.77.0.2","q":true}]}],"name":"A"})",
         Config{"A", "", {SavedNetwork{Role::Host, "n", "h", std::nullopt, {KnownMember{"i", "m", ip("10.77.0.2")}}, 0}}}},
        {"role as one-key object", R"({"networks":[{"role":{"member":null},"name":"n","host_id":"h"}]})",
         Config{"", "", {SavedNetwork{Role::Member, "n", "h", std::nullopt, {}, 0}}}},
        {"array forms with defaults", R"(["A","k",[["host","n","h"],["member","m","g","10.77.0.3",[["i","x","10.77.0.9"]],5]]])",
         Config{"A", "k", {host_net, SavedNetwork{Role::Member, "m", "g", ip("10.77.0.3"), {KnownMember{"i", "x", ip("10.77.0.9")}}, 5}}}},
        {"empty array config", "[]", Config{}},
        {"whitespace around", " \r\n\t{}\n ", Config{}},
        {"ten networks kept", R"({"networks":[)" + [] {
             // Builds ten equal networks, with a comma before each but the first. Reading keeps
             // all ten; the cut to eight belongs to starting a network, not to the parser.
             std::string s;
             for (int i = 0; i < 10; ++i) s += std::string(i ? "," : "") + R"({"role":"host","name":"n","host_id":"h"})";
             return s;
         }() + "]}",
         Config{"", "", std::vector<SavedNetwork>(10, host_net)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_config(c.text);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(SettingsText, MalformedVariantsAreRefusedWhole) {
    // Near misses, each refused as a whole. Role, name and host_id are required in a network, and
    // a member needs its id, name and ip. my_ip may be absent or null but not empty, while a
    // member's ip may not be null. last_used must be written as a non-negative integer, so even
    // 1.0 fails.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"byte order mark", "\xef\xbb\xbf{}"},
        {"second value", "{} {}"},
        {"text after the record", "{}x"},
        {"empty file", ""},
        {"only whitespace", "  \n"},
        {"duplicate top-level key", R"({"name":"a","name":"b"})"},
        {"duplicate key in a network", R"({"networks":[{"role":"host","role":"host","name":"n","host_id":"h"}]})"},
        {"duplicate key in a member",
         R"({"networks":[{"role":"host","name":"n","host_id":"h","members":[{"id":"i","id":"i","name":"m","ip":"10.77.0.2"}]}]})"},
        {"network without host_id", R"({"networks":[{"role":"host","name":"n"}]})"},
        {"role in capitals", R"({"networks":[{"role":"Host","name":"n","host_id":"h"}]})"},
        {"role object with a value", R"({"networks":[{"role":{"host":1},"name":"n","host_id":"h"}]})"},
        {"negative last_used", R"({"networks":[{"role":"host","name":"n","host_id":"h","last_used":-1}]})"},
        {"fractional last_used", R"({"networks":[{"role":"host","name":"n","host_id":"h","last_used":1.0}]})"},
        {"empty my_ip", R"({"networks":[{"role":"member","name":"n","host_id":"h","my_ip":""}]})"},
        {"null member ip", R"({"networks":[{"role":"host","name":"n","host_id":"h","members":[{"id":"i","name":"m","ip":null}]}]})"},
        {"name not a string", R"({"name":5})"},
        {"config array too long", R"(["a","b",[],1])"},
        {"network array too short", R"({"networks":[["host","n"]]})"},
        {"member array too short", R"({"networks":[["host","n","h",null,[["i","m"]]]]})"},
        {"top-level string", R"("name")"},
        {"invalid utf-8 in a string", "{\"name\":\"\xff\"}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse_config(text));
    }
}

TEST(SettingsFile, BrokenFileIsKeptAsideAndDefaultsUsed) {
    TempDir dir;
    const auto file = dir.path() / "quorvel.json";
    const auto aside = dir.path() / "quorvel.json.broken";
    // An older copy is already in the way, so setting the new one aside has to replace it.
    write_file(aside, "older broken content");
    // Valid JSON with a usable name and key; the fault is in the one network entry, which has a
    // capitalised role and no other fields.
    const std::string broken = R"({"name":"A","secret_key":")" + std::string(64, 'b') + R"(","networks":[{"role":"Host"}]})";
    write_file(file, broken);
    LogCapture log;
    // Nothing is salvaged from a refused file: the good name and key are not loaded either, and
    // survive only in the copy set aside.
    EXPECT_EQ(load_config(dir.path()), Config{});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(read_file(aside), broken);  // the older copy is replaced
    EXPECT_TRUE(log.has("WARN"));

    // A missing file gives the defaults and leaves nothing behind.
    std::filesystem::remove(aside);
    EXPECT_EQ(load_config(dir.path()), Config{});
    EXPECT_FALSE(std::filesystem::exists(aside));
}

TEST(SettingsFile, ALinkInPlaceOfTheFileIsNotRead) {
    TempDir dir;
    const auto target = dir.path() / "elsewhere.json";
    // The target holds valid settings, so following the link would load the name "from elsewhere".
    // Getting the defaults proves that it was not read.
    write_file(target, R"({"name":"from elsewhere"})");
    std::filesystem::create_symlink(target, dir.path() / "quorvel.json");
    LogCapture log;
    EXPECT_EQ(load_config(dir.path()), Config{});
    EXPECT_EQ(read_file(target), R"({"name":"from elsewhere"})");
}

TEST(SettingsFile, SaveIsPrivateAtomicAndFollowsNoLinks) {
    TempDir dir;
    const Config c{"A", std::string(64, 'c'), {}};
    // A planted link at the temporary name must not redirect the write.
    const auto victim = dir.path() / "victim";
    write_file(victim, "untouched");
    std::filesystem::create_symlink(victim, dir.path() / "quorvel.json.tmp");

    ASSERT_TRUE(save_config(dir.path(), c));
    EXPECT_EQ(read_file(victim), "untouched");
    // The temporary file must not be left behind once the save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "quorvel.json.tmp"));
    // The file holds the secret key, so only its owner may read or write it.
    EXPECT_EQ(file_mode(dir.path() / "quorvel.json"), 0600u);
    EXPECT_EQ(read_file(dir.path() / "quorvel.json"), write_config_text(c));
    EXPECT_EQ(load_config(dir.path()), c);
}

TEST(SettingsFile, FailedSaveIsAnErrorLoggedAtErrorLevel) {
    TempDir dir;
    LogCapture log;
    // Saving does not create the data folder; a missing one is an error for the caller as well as
    // a log line.
    auto r = save_config(dir.path() / "missing-folder", Config{});
    EXPECT_FALSE(r);
    EXPECT_TRUE(log.has("ERROR"));
    EXPECT_TRUE(log.has("Einstellungen konnten nicht gespeichert werden: "));
}

TEST(SecretKey, CreatedOnceSavedPrivatelyAndReused) {
    Fixture f;
    auto first = secret_key(*f.app);
    ASSERT_TRUE(first);
    const auto file = f.dir.path() / "quorvel.json";
    EXPECT_EQ(file_mode(file), 0600u);
    auto stored = load_config(f.dir.path()).secret_key;
    // A key of 32 bytes is stored as 64 lower-case hex digits, two for each byte.
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);

    // With the file gone but the key still in memory, a needless second write would show up as a
    // new file.
    std::filesystem::remove(file);
    auto second = secret_key(*f.app);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->public_key(), first->public_key());
    EXPECT_FALSE(std::filesystem::exists(file));  // a valid key is not written again
}

TEST(SecretKey, UnusableStoredTextsAreReplaced) {
    const std::string valid(64, '1');
    std::string upper = valid;
    upper[0] = 'A';
    // Each text breaks one rule: a capital digit, 62 digits (31 bytes), 66 digits (33 bytes), and
    // the right length with letters that are not hex.
    for (const auto& text : {upper, std::string(62, '1'), std::string(66, '1'), std::string("zz") + std::string(62, '1')}) {
        SCOPED_TRACE(text);
        Fixture f(Config{"", text, {}});
        auto key = secret_key(*f.app);
        ASSERT_TRUE(key);
        EXPECT_NE(f.app->config.secret_key, text);
        EXPECT_EQ(f.app->config.secret_key.size(), 64u);
    }
    // The counterpart: the same text without a defect is kept, so the replacements above come from
    // the defects alone.
    Fixture f(Config{"", valid, {}});
    auto key = secret_key(*f.app);
    ASSERT_TRUE(key);
    EXPECT_EQ(f.app->config.secret_key, valid);
}

TEST(SecretKey, NewKeyThatCannotBeSavedFailsAndIsNotKept) {
    Fixture f;
    std::filesystem::remove_all(f.dir.path());
    LogCapture log;
    auto key = secret_key(*f.app);
    ASSERT_FALSE(key);
    // A key held only in memory would be lost at the next start, and the host ID derived from it
    // too, so it must be dropped when saving fails.
    EXPECT_EQ(f.app->config.secret_key, "");
    EXPECT_NE(key.error().text().find("geheime Schlüssel"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
