#pragma once
// Start-up, in the order main() calls it:
//   1. auto dir = choose_data_dir();
//   2. auto cmd = parse_command_line(argc, argv);
//      if (cmd.purge) std::exit(run_purge(dir, adapter));   // before anything else
//   3. apply_language(cmd);
//   4. init_logging();
//   5. auto config = load_config(dir);        // src/main/settings_file.hpp
//   6. auto app = make_app(dir, cmd, std::move(config), services);
// and then the shell's own steps.

#include "src/main/adapter.hpp"
#include "src/main/app.hpp"
#include "src/main/settings_file.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Fixed names of the data folder.
inline constexpr std::string_view PORTABLE_DIR_NAME = "Quorvel-Daten";
inline constexpr std::string_view FALLBACK_DIR_NAME = "Quorvel";

struct CommandLine {
    bool purge = false;                // "--purge" anywhere, the program path included
    std::optional<std::string> lang;   // "de" or "en"
    std::optional<std::string> theme;  // "light" or "dark"
};

// The lower-cased argument after the first occurrence of `name`, or nothing
// when it is missing or empty.
std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name);

// `args` starts with the program path.
CommandLine parse_command_line(const std::vector<std::string>& args);
CommandLine parse_command_line(int argc, char** argv);

// Inputs of the folder choice, separated so tests can give their own.
struct DataDirInputs {
    std::optional<std::filesystem::path> executable;  // none when it cannot be determined
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::filesystem::path temp_dir;
};
DataDirInputs data_dir_inputs_from_system();

// "Quorvel-Daten" beside the executable when a probe file can be created
// there (exclusively, no links followed, then removed); else "Quorvel" under
// $XDG_DATA_HOME or ~/.local/share; else under the temporary folder. The
// folder is created when missing; never fails.
std::filesystem::path choose_data_dir(const DataDirInputs& inputs);
std::filesystem::path choose_data_dir();

// Runs the clean-up and gives the exit code: 0 on success, 1 on failure (also
// when no adapter service is given). Prints nothing.
int run_purge(const std::filesystem::path& data_dir, AdapterService* adapter);

// Sets the interface language flag: English exactly when --lang en was given.
void apply_language(const CommandLine& cmd);

// Installs the process-wide logging (QUORVEL_LOG, NO_COLOR) once.
void init_logging();

std::shared_ptr<App> make_app(const std::filesystem::path& data_dir, const CommandLine& cmd, Config config,
                              Services services);

}  // namespace quorvel
