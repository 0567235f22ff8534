/*
 * Runs load_driver on a temporary folder and checks what it writes there, when it leaves a file
 * alone and how it fails. The tests prepare a file, load, then compare bytes, mode and
 * modification time, or call through the loaded entry points. A file's age is the evidence for a
 * rewrite: it is set far back before the load and read again afterwards.
 */
#include "rt/log.hpp"
#include "src/lang/lang.hpp"
#include "src/tun/driver_library.hpp"
#include "rt/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace quorvel::tun {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, so a driver file from one test is never found by another.
class DriverFile : public ::testing::Test {
protected:
    fs::path file() const { return dir_ / "quorvel-tun.so"; }
    std::vector<std::uint8_t> contents() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write(const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Sets the file's modification time into the past and returns it.
    timespec age() const {
        // One billion seconds after the epoch lies far in the past, so a file written during the
        // test can't get the same second by chance. The two entries are access and modification
        // time.
        timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
        return mtime();
    }
    timespec mtime() const {
        struct stat st{};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        return st.st_mtim;
    }

    quorvel::testing::TempDir folder_;
    // Declared after `folder_` because it is initialised from it; members are built in the order
    // of their declaration.
    const fs::path dir_ = folder_.path();
};

// A copy that the tests may change; the embedded bytes themselves stay as they are.
std::vector<std::uint8_t> embedded() {
    auto bytes = embedded_driver();
    return {bytes.begin(), bytes.end()};
}

TEST_F(DriverFile, WrittenWhenAbsentAndLoadedWithEveryEntryPoint) {
    auto library = load_driver(dir_);
    ASSERT_TRUE(library) << library.error().text();
    EXPECT_EQ(contents(), embedded());
    const DriverApi& api = (*library)->api();
    EXPECT_TRUE(api.create_adapter && api.close_adapter && api.open_adapter && api.get_adapter_index &&
                api.get_driver_version && api.delete_driver && api.set_logger && api.start_session &&
                api.end_session && api.get_read_wait_event && api.receive_packet && api.release_receive_packet &&
                api.allocate_send_packet && api.send_packet);
    EXPECT_EQ(api.get_driver_version(), 0x00010000u);
    // A successful load leaves no temporary file next to the driver.
    EXPECT_FALSE(fs::exists(dir_ / "quorvel-tun.so.tmp"));
}

TEST_F(DriverFile, DriverMessagesReachTheLogWithTheirLevel) {
    std::vector<std::string> lines;
    // Without colour codes the level and the target can be found as plain text.
    rt::set_log_colour(false);
    rt::set_log_output([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(rt::set_log_filter("quorvel=info"));
    {
        auto library = load_driver(dir_);
        ASSERT_TRUE(library);
        (*library)->install_logger();
        ASSERT_EQ((*library)->api().delete_driver(), 0);
        (*library)->install_logger();  // again on the same module: still one line per message
        ASSERT_EQ((*library)->api().delete_driver(), 0);
    }
    rt::set_log_output({});
    rt::set_log_filter("");
    // Two removals give two lines. If the second install had added a logger instead of replacing
    // the first, the second removal would have logged twice and made three.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("quorvel::tun"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("quorvel-tun: Driver removed"), std::string::npos) << lines[0];
}

// The file has the right bytes and can't be written by group or others, so load_driver has no
// reason to replace it. Both parts of the time stamp must survive.
TEST_F(DriverFile, IdenticalCopyIsLeftUntouched) {
    write(embedded());
    ::chmod(file().c_str(), 0644);
    const timespec before = age();
    ASSERT_TRUE(load_driver(dir_));
    const timespec after = mtime();
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

TEST_F(DriverFile, DifferentCopyIsRewritten) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        mode_t mode;
    };
    auto one_changed = embedded();
    // Flips one bit in the middle and keeps the size, so comparing sizes, or just the start of the
    // file, would miss it.
    one_changed[one_changed.size() / 2] ^= 0x01;
    auto longer = embedded();
    longer.push_back(0);
    auto shorter = embedded();
    shorter.pop_back();
    const Case cases[] = {
        {"one byte changed", one_changed, 0644},
        {"one byte longer", longer, 0644},
        {"one byte shorter", shorter, 0644},
        {"empty", {}, 0644},
        {"identical but writable by others", embedded(), 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        ::chmod(file().c_str(), c.mode);
        // Taken after the bytes and the mode are set, since writing the file would renew its time
        // stamp.
        const timespec before = age();
        auto library = load_driver(dir_);
        ASSERT_TRUE(library) << library.error().text();
        EXPECT_EQ(contents(), embedded());
        // For the last case the bytes were right from the start, so the changed time is what shows
        // that its mode alone forced a rewrite.
        EXPECT_NE(mtime().tv_sec, before.tv_sec);
        struct stat st{};
        ::stat(file().c_str(), &st);
        // 022 covers the write bits of group and others: 0666 & 022 is 022, while 0644 & 022 is 0.
        EXPECT_EQ(st.st_mode & 022, 0u);
    }
}

TEST_F(DriverFile, LoadedCopySurvivesARewrite) {
    auto first = load_driver(dir_);
    ASSERT_TRUE(first);
    // Rewriting the loaded file in place would pull the pages from under the
    // first module (a smaller file: SIGBUS on the next page fault).
    std::ifstream in("/lib/x86_64-linux-gnu/libdl.so.2", std::ios::binary);
    ASSERT_TRUE(in);
    const std::vector<std::uint8_t> other{std::istreambuf_iterator<char>(in), {}};
    // The replacement must be the smaller file, or writing over the old one in place would not cut
    // pages off the loaded module and the test would prove nothing.
    ASSERT_LT(other.size(), embedded_driver().size());
    // This load fails because the other library lacks the entry points, but by then its bytes have
    // already taken the driver's place on disk.
    EXPECT_FALSE(load_driver(dir_, other));
    // These calls run code of the first module after its file was replaced.
    EXPECT_EQ((*first)->api().get_driver_version(), 0x00010000u);
    (*first)->api().set_logger(nullptr);
    EXPECT_EQ((*first)->api().open_adapter(""), nullptr);
}

TEST_F(DriverFile, WriteFailureTextIsGermanInBothLanguages) {
    const bool was = english();
    for (bool lang : {false, true}) {
        set_english(lang);
        // A folder that doesn't exist makes the write fail with ENOENT. `message` holds the outer
        // text alone, while text() adds the cause after a colon.
        auto r = load_driver(dir_ / "missing-folder");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "quorvel-tun.so konnte nicht abgelegt werden");
        EXPECT_EQ(r.error().text(), "quorvel-tun.so konnte nicht abgelegt werden: " + system_error(ENOENT).message);
    }
    set_english(was);
}

TEST_F(DriverFile, LoaderErrors) {
    const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'E', 'L', 'F'};
    auto bad = load_driver(dir_, garbage);
    ASSERT_FALSE(bad);
    // rfind with position 0 tests for a prefix. Just the path is compared, as the rest is the
    // dynamic loader's own wording for a file it can't read.
    EXPECT_EQ(bad.error().text().rfind(file().string() + ": ", 0), 0u) << bad.error().text();

    // A real shared object without the driver's entry points.
    std::ifstream in("/lib/x86_64-linux-gnu/libdl.so.2", std::ios::binary);
    ASSERT_TRUE(in);
    const std::vector<std::uint8_t> other{std::istreambuf_iterator<char>(in), {}};
    auto missing = load_driver(dir_, other);
    ASSERT_FALSE(missing);
    // Here the file loads, so the error comes from the symbol lookup and names the missing entry
    // point.
    EXPECT_EQ(missing.error().text(), file().string() + ": undefined symbol: quorvel_tun_create_adapter");
}

}  // namespace
}  // namespace quorvel::tun
