// A later start of a shell with the given application id: it must hand over to
// the running instance and end with that exit code, without a window of its own.
#include "src/shell/shell.hpp"
#include "src/shell/tests/test_pages.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace quorvel::shell;
    if (argc != 2) return 2;
    auto shell = Shell::build(generated_context(test::test_pages()), ShellOptions{argv[1], {}, {}}, ShellHooks{});
    if (shell) {
        std::fprintf(stderr, "second start became the primary instance\n");
        return 3;
    }
    if (!shell.error().handed_over) {
        std::fprintf(stderr, "second start failed: %s\n", shell.error().message.c_str());
        return 4;
    }
    return shell.error().exit_code;
}
