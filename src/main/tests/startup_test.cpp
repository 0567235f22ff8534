/*
 * Tests command-line parsing, the choice of the data folder and the exit codes of a purge. The
 * folder tests build a small tree in a temporary directory and hand its paths over as
 * DataDirInputs: executable, XDG value, home and temporary folder, which is also the order of
 * preference. choose_data_dir creates the folder it returns, so the tests check the disk as well
 * as the path. The chosen language is shared state that english() reads back.
 */
#include "src/main/startup.hpp"
#include "src/main/tests/fakes.hpp"

#include "src/lang/lang.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace quorvel {
namespace {

using testing::TempDir;

TEST(CommandLineSwitches, FirstOccurrenceAndAcceptedValuesOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool purge;
        std::optional<std::string> lang;
        std::optional<std::string> theme;
    };
    // Switch names must be in small letters, while values may be in either case and come back in
    // small letters. The first occurrence decides even when its value is refused: fr followed by
    // en gives no language. A refused value is still looked at as a switch, so "--lang --theme
    // dark" sets the theme and "--lang --purge" purges.
    const std::vector<Case> cases{
        {"nothing", {"q"}, false, {}, {}},
        {"lang EN", {"q", "--lang", "EN"}, false, "en", {}},
        {"switch in capitals", {"q", "--LANG", "en"}, false, {}, {}},
        {"first occurrence decides", {"q", "--lang", "fr", "--lang", "en"}, false, {}, {}},
        {"last argument", {"q", "--lang"}, false, {}, {}},
        {"value is the next switch", {"q", "--lang", "--theme", "dark"}, false, {}, "dark"},
        {"theme DARK", {"q", "--theme", "DARK"}, false, {}, "dark"},
        {"theme blue", {"q", "--theme", "blue"}, false, {}, {}},
        {"equals form", {"q", "--lang=en"}, false, {}, {}},
        {"empty value", {"q", "--lang", ""}, false, {}, {}},
        {"purge anywhere", {"q", "--theme", "light", "--purge"}, true, {}, "light"},
        {"purge as the value of lang", {"q", "--lang", "--purge"}, true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = parse_command_line(c.args);
        EXPECT_EQ(cmd.purge, c.purge);
        EXPECT_EQ(cmd.lang, c.lang);
        EXPECT_EQ(cmd.theme, c.theme);
    }
    // English first and German second shows that the language can be switched back as well as on.
    apply_language(parse_command_line({"q", "--lang", "En"}));
    EXPECT_TRUE(english());
    apply_language(parse_command_line({"q", "--lang", "de"}));
    EXPECT_FALSE(english());
}

TEST(DataDir, PortableBesideTheExecutableWhenWritable) {
    TempDir t;
    auto exe = t.path() / "bin" / "quorvel";
    std::filesystem::create_directories(exe.parent_path());
    // Home and the temporary folder are offered too, so the result shows that a writable place
    // beside the executable wins over them.
    DataDirInputs in{exe, std::nullopt, (t.path() / "home").string(), t.path() / "tmp"};
    auto dir = choose_data_dir(in);
    EXPECT_EQ(dir, t.path() / "bin" / "Quorvel-Daten");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // The probe file that tests for write access must not stay behind.
    EXPECT_FALSE(std::filesystem::exists(dir / ".probe"));

    // A stale probe file from an earlier crash does not push the folder elsewhere.
    { std::ofstream(dir / ".probe") << "x"; }
    // This second call also meets a folder that already exists, and must choose it again.
    EXPECT_EQ(choose_data_dir(in), dir);
    EXPECT_FALSE(std::filesystem::exists(dir / ".probe"));
}

TEST(DataDir, FallbacksWhenThePortableFolderIsUnusable) {
    TempDir t;
    // A file where the portable folder would be makes it unusable.
    auto exe = t.path() / "bin" / "quorvel";
    std::filesystem::create_directories(exe.parent_path());
    { std::ofstream(exe.parent_path() / "Quorvel-Daten") << "not a folder"; }
    // The xdg and home folders are not created here, so choose_data_dir has to make the missing
    // parents itself.
    std::filesystem::create_directories(t.path() / "tmp");
    const auto xdg = (t.path() / "xdg").string();
    const auto home = (t.path() / "home").string();
    struct Case {
        const char* name;
        DataDirInputs in;
        std::filesystem::path expected;
    };
    // Row by row the better choices drop out. An XDG value counts only as an absolute path, so
    // "rel" falls through to home. The last row has no executable path either, which leaves the
    // temporary folder.
    const std::vector<Case> cases{
        {"XDG_DATA_HOME", {exe, xdg, home, t.path() / "tmp"}, t.path() / "xdg" / "Quorvel"},
        {"relative XDG_DATA_HOME ignored", {exe, "rel", home, t.path() / "tmp"}, t.path() / "home" / ".local/share/Quorvel"},
        {"HOME", {exe, std::nullopt, home, t.path() / "tmp"}, t.path() / "home" / ".local/share/Quorvel"},
        {"temporary folder", {std::nullopt, std::nullopt, std::nullopt, t.path() / "tmp"}, t.path() / "tmp" / "Quorvel"},
    };
    // The cases share one tree: the HOME case finds the folder that the relative XDG case already
    // made and has to accept it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = choose_data_dir(c.in);
        EXPECT_EQ(dir, c.expected);
        EXPECT_TRUE(std::filesystem::is_directory(dir));
    }
}

TEST(DataDir, TemporaryFallbackRefusesAForeignOrLinkedFolder) {
    TempDir t;
    const auto tmp = t.path() / "tmp";
    std::filesystem::create_directories(tmp);
    const auto elsewhere = t.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The target is a real, usable folder, so a check that follows links would accept it.
    std::filesystem::create_directory_symlink(elsewhere, tmp / "Quorvel");
    auto linked = choose_data_dir(DataDirInputs{std::nullopt, std::nullopt, std::nullopt, tmp});
    EXPECT_NE(linked, tmp / "Quorvel");
    // The replacement stays inside the same temporary folder under another name.
    EXPECT_EQ(linked.parent_path(), tmp);
    EXPECT_TRUE(std::filesystem::is_directory(linked));
    EXPECT_FALSE(std::filesystem::is_symlink(linked));

    // remove() takes away the link itself and not its target. If the link stayed, the permissions
    // call below would follow it and change the other folder.
    std::filesystem::remove(tmp / "Quorvel");
    std::filesystem::create_directory(tmp / "Quorvel");
    // Set after creation because the umask would strip bits from the mode at creation time.
    std::filesystem::permissions(tmp / "Quorvel", std::filesystem::perms::all);  // world-writable
    EXPECT_NE(choose_data_dir(DataDirInputs{std::nullopt, std::nullopt, std::nullopt, tmp}), tmp / "Quorvel");
}

TEST(Purge, ExitCodes) {
    TempDir t;
    auto journal = std::make_shared<testing::Journal>();
    testing::FakeAdapter adapter(journal);
    EXPECT_EQ(run_purge(t.path(), &adapter), 0);
    // The fake keeps this error for later calls, so the successful run has to come first.
    adapter.purge_error = Error{"wintun.dll konnte nicht abgelegt werden", {}};
    EXPECT_EQ(run_purge(t.path(), &adapter), 1);
    // Having no adapter to purge counts as failure, not as nothing to do.
    EXPECT_EQ(run_purge(t.path(), nullptr), 1);
    // None of the three runs may leave a settings file in the folder.
    EXPECT_FALSE(std::filesystem::exists(t.path() / "quorvel.json"));
}

}  // namespace
}  // namespace quorvel
