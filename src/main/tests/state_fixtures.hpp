#pragma once
// Scenarios of the "state" event, built through the real snapshot code from
// fake nodes. The generator writes them for the page's tests; a unit test
// checks that the committed files still match.

#include <string>
#include <vector>

namespace quorvel::testing {

struct StateFixture {
    std::string file_name;  // "state-welcome.json"
    std::string json;       // compact event payload
};

std::vector<StateFixture> build_state_fixtures();

}  // namespace quorvel::testing
