/*
 * Runs purge_host_traces on a temporary folder with a scripted command runner, covering full
 * success, a firewall table that stays, and a folder that doesn't exist. The runner fails each
 * removal, so the listing alone decides whether the table counts as gone.
 */
#include "src/lang/lang.hpp"
#include "src/tun/purge.hpp"
#include "rt/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvel::tun {
namespace {

namespace fs = std::filesystem;

// Purge without touching the host's firewall: nft is a fake whose table
// removal fails and whose listing says whether the table is still there.
class Purge : public ::testing::Test {
protected:
    CommandRunner nft(bool table_stays) {
        return [table_stays](const fs::path&, const std::vector<std::string>& args) -> std::expected<void, TunError> {
            if (args.at(0) == "list" && !table_stays) return std::unexpected(TunError{"nft meldet: No such file or directory", {}, 0});
            if (args.at(0) == "list") return {};
            return std::unexpected(TunError{"nft meldet: Operation not permitted", {}, 0});
        };
    }

    // Must stay declared before dir_, whose initializer reads it; members are initialized in
    // declaration order.
    quorvel::testing::TempDir folder_;
    const fs::path dir_ = folder_.path();
};

TEST_F(Purge, AbsentThingsCountAsRemoved) {
    { std::ofstream(dir_ / "quorvel-tun.so.tmp") << "left by a crash"; }
    // The delete fails here too, but the failed listing shows that no table is left, so the purge
    // succeeds.
    auto r = purge_host_traces(dir_, nft(false));
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_FALSE(fs::exists(dir_ / "quorvel-tun.so"));
    EXPECT_FALSE(fs::exists(dir_ / "quorvel-tun.so.tmp"));
    EXPECT_TRUE(purge_host_traces(dir_, nft(false))) << "a second purge succeeds too";
}

TEST_F(Purge, WhatStaysIsReportedAndTheRestStillRemoved) {
    // The text expected below is German, so the language is fixed before the purge builds its
    // message.
    set_english(false);
    auto r = purge_host_traces(dir_, nft(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Nicht alles konnte entfernt werden: nft meldet: Operation not permitted");
    EXPECT_FALSE(fs::exists(dir_ / "quorvel-tun.so")) << "the later steps still ran";
}

TEST_F(Purge, UnwritableFolderFailsWithTheDriverError) {
    auto r = purge_host_traces(dir_ / "missing", nft(false));
    ASSERT_FALSE(r);
    // Compares the message alone, because text() would also append the causes.
    EXPECT_EQ(r.error().message, "quorvel-tun.so konnte nicht abgelegt werden");
}

}  // namespace
}  // namespace quorvel::tun
