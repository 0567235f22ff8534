#pragma once

// A fixture program run by a test: started with its arguments, its standard output and error
// read line by line on a thread of its own (so the program never blocks on a full pipe), and
// ended with SIGTERM (SIGKILL after a grace period) when the object goes, also when the test
// fails half-way. The process also gets SIGTERM when the thread that started it ends (a test
// binary killed by its timeout), so construct fixtures on the test's own thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class FixtureProcess {
 public:
  // Starts `program` with `args`; `error` is set (and the object inert) when it cannot start.
  FixtureProcess(const std::string& program, const std::vector<std::string>& args);
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  // Waits until a line for which `match` holds has been printed, or the deadline passes, or
  // the program ended; returns that line.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for a line containing `text`.
  std::optional<std::string> wait_for_text(const std::string& text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The value of the first "KEY=VALUE" line with this key, waiting for it.
  std::optional<std::string> value(const std::string& key,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line so far (standard output and error interleaved as read).
  std::vector<std::string> lines() const;
  bool has_line_with(const std::string& text) const;
  // All output so far as one text, for failure messages.
  std::string transcript() const;

  // Sends SIGTERM and waits for the exit; the exit status as waitpid gives it, or none when
  // it had to be killed.
  std::optional<int> terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  std::string error_;
  mutable std::mutex mutex_;  // guards lines_, open_readers_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int open_readers_ = 0;
  std::vector<std::thread> readers_;
};

// The folder of the test binary's fixtures, from the environment variable `name` (set by CTest).
std::string fixture_path(const char* name);

}  // namespace quorvel::testing
