// Writes the state-event fixtures into the folder given as the argument
// (testing/state-fixtures in the repository).
#include "src/main/tests/state_fixtures.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: quorvel_state_fixtures <folder>\n";
        return 2;
    }
    for (const auto& f : quorvel::testing::build_state_fixtures()) {
        std::ofstream out(std::string(argv[1]) + "/" + f.file_name, std::ios::binary | std::ios::trunc);
        out << f.json << '\n';
        if (!out) {
            std::cerr << "cannot write " << f.file_name << "\n";
            return 1;
        }
    }
    return 0;
}
