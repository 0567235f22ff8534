#include "src/main/tests/state_fixtures.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>

#ifndef QUORVEL_SOURCE_DIR
#error "QUORVEL_SOURCE_DIR must name the repository root"
#endif

namespace quorvel::testing {
namespace {

// The page's tests read the committed files; they must be what the snapshot
// code writes today. Regenerate with: quorvel_state_fixtures testing/state-fixtures
TEST(StateFixtures, CommittedFilesMatchTheSnapshotCode) {
    for (const auto& f : build_state_fixtures()) {
        SCOPED_TRACE(f.file_name);
        std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/testing/state-fixtures/" + f.file_name, std::ios::binary);
        ASSERT_TRUE(in) << "missing fixture";
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str(), f.json + "\n");
        EXPECT_NO_THROW((void)boost::json::parse(f.json));
    }
}

}  // namespace
}  // namespace quorvel::testing
