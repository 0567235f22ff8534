/*
 * Runs a child program with its input from /dev/null and its output on two pipes, and lets a test
 * wait for what it prints. The constructor forks, learns over a third pipe whether execve worked,
 * and then starts two threads that run read_lines. These append to one list of lines under mutex_
 * and signal changed_, while the waiting and searching methods read that list from the caller's
 * thread. terminate stops the child, which closes its pipe ends, so the destructor calls it before
 * it joins the readers.
 */
#include "testing/relay/tests/fixture_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quorvel::testing {

FixtureProcess::FixtureProcess(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv_text, so that vector must not change until
  // execve. Building both before the fork keeps allocation out of the child.
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // fork and exec rather than posix_spawn, for the parent-death signal: a test binary that is
  // killed (a CTest timeout) takes its fixtures with it. Between fork and exec only
  // async-signal-safe calls.
  int exec_error[2];
  // Close-on-exec turns this pipe into the success signal: a working execve closes the child's
  // write end and the parent reads 0 bytes, a failed one sends its errno.
  if (::pipe2(exec_error, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, no death signal would follow; a changed parent id shows
    // that case.
    if (::getppid() != parent) ::_exit(127);
    const int null_input = ::open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on descriptors 0, 1 and 2, so these survive the exec while the
    // original pipe ends do not.
    if (null_input < 0 || ::dup2(null_input, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), environ);
    const int code = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(exec_error[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(exec_error[1]);
  ::close(out[1]);
  ::close(err[1]);
  int code = 0;
  // The parent closed its own write end first; otherwise this read would block after a successful
  // exec.
  const bool exec_failed = pid_ > 0 && ::read(exec_error[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code);
  ::close(exec_error[0]);
  if (pid_ < 0 || exec_failed) {
    error_ = program + ": " + std::strerror(pid_ < 0 ? errno : code);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  // Set before the threads start, because each one decrements it and wait_for takes 0 as the end
  // of all output.
  open_readers_ = 2;
  readers_.emplace_back([this, fd = out[0]] { read_lines(fd); });
  readers_.emplace_back([this, fd = err[0]] { read_lines(fd); });
}

FixtureProcess::~FixtureProcess() {
  terminate();
  for (std::thread& reader : readers_) reader.join();
}

void FixtureProcess::read_lines(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // One read can hold several lines or a part of one: "ab\ncd" stores "ab" and keeps "cd" for
    // the next read.
    while ((newline = partial.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(partial.substr(0, newline));
      }
      changed_.notify_all();
      partial.erase(0, newline + 1);
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(mutex_);
    // A last line without a newline is stored under the same lock as the count, so a waiter that
    // sees 0 readers also sees every line.
    if (!partial.empty()) lines_.push_back(partial);
    --open_readers_;
  }
  changed_.notify_all();
}

std::optional<std::string> FixtureProcess::wait_for(const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `match` runs with mutex_ held, so it must not call this object's locking methods. Lines
  // printed before the call are tested too, each one once and in order.
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    if (open_readers_ == 0) return std::nullopt;
    // A line that came in together with the timeout is still tested once more before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> FixtureProcess::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
}

std::optional<std::string> FixtureProcess::value(const std::string& key, std::chrono::milliseconds timeout) {
  const std::string prefix = key + "=";
  auto line = wait_for([&](const std::string& candidate) { return candidate.starts_with(prefix); }, timeout);
  if (!line) return std::nullopt;
  return line->substr(prefix.size());
}

std::vector<std::string> FixtureProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool FixtureProcess::has_line_with(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string FixtureProcess::transcript() const {
  std::string text;
  for (const std::string& line : lines()) text += line + "\n";
  return text;
}

std::optional<int> FixtureProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return std::nullopt;
  const pid_t pid = pid_;
  // Cleared first, so a second call (the destructor's after an explicit one) returns at once and
  // never signals a process id that has been reused.
  pid_ = -1;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

std::string fixture_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace quorvel::testing
