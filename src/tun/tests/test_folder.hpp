#pragma once
// An empty folder of this process under the system's temp folder, for one test
// (the driver file, its leftovers); removed again when the test ends.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::test {

class TestFolder {
public:
    // `prefix` names the test binary's folders; the process id keeps parallel runs apart.
    explicit TestFolder(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::test
