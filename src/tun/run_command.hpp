#pragma once
// Runs external programs (ip, nft) without a shell and turns their failure
// into an error text.

#include "src/tun/tun_error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tun {

// The seam through which the adapter runs programs; tests put a fake here.
using CommandRunner =
    std::function<std::expected<void, TunError>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// Runs `program` (an absolute path, never searched for) with `args`, each one
// argument, standard input empty and both outputs captured, and waits for it.
// Blocks; call it off the asynchronous workers. Errors: the system error when
// it can't be started or waited for; for a non-zero exit, the text of
// command_failure_text.
std::expected<void, TunError> run_command(const std::filesystem::path& program, const std::vector<std::string>& args);

// "<name> meldet: <output>": the output is standard error when the program
// wrote anything there (ip and nft put their messages there), else standard
// output; decoded as UTF-8 with invalid sequences replaced by U+FFFD and
// trimmed of white space at both ends.
std::string command_failure_text(std::string_view name, std::string_view out, std::string_view err);

}  // namespace quorvel::tun
