// Network namespaces, commands and child processes for the namespace tests. Everything made here is undone by
// its destructor, so a failing test still cleans up.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zevo::netmon::testing {

inline bool can_make_namespaces() { return ::geteuid() == 0 && ::access("/usr/sbin/ip", X_OK) == 0; }

// Prints "+ argv..." (with `suffix`) and gives the argument vector for exec; it points into `argv`.
inline std::vector<char*> announce(const std::vector<std::string>& argv, const char* suffix = "") {
  std::string line = "+";
  for (const auto& a : argv) line += " " + a;
  std::fprintf(stderr, "%s%s\n", line.c_str(), suffix);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// Runs a program by absolute path (no shell), prints the command, returns its exit code; its output goes to
// ours so the test log shows it.
inline int run(const std::vector<std::string>& argv) {
  auto args = announce(argv);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program by absolute path (no shell) and returns what it wrote to standard output.
inline std::string capture(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return out;
}

// `ip -n NS ...`; throws when it fails, so a broken topology stops the test at its cause.
inline void ip(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/sbin/ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run(argv) != 0) throw std::runtime_error("command failed: ip -n " + ns + " " + args.front());
}

class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    if (run({"/usr/sbin/ip", "netns", "add", name_}) != 0) throw std::runtime_error("ip netns add " + name_);
    ip(name_, {"link", "set", "lo", "up"});
  }
  ~Netns() { run({"/usr/sbin/ip", "netns", "delete", name_}); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Moves the calling thread into a namespace until destroyed. Threads started meanwhile stay in it.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& name) {
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot enter namespace " + name);
    }
    ::close(fd);
  }
  ~EnterNetns() {
    if (old_ >= 0) {
      ::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;

 private:
  int old_ = -1;
};

// A child process, ended (SIGTERM, then SIGKILL) and reaped when destroyed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    auto args = announce(argv, " &");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv.front());
    if (pid_ == 0) {
      // Ends with the test even when the test is killed before its destructors run.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace zevo::netmon::testing
