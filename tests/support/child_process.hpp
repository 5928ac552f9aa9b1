#pragma once

// A helper program started by a test and ended by it whatever happens: killed and reaped when
// the object goes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirvak::test {

class ChildProcess {
 public:
  // Runs `program` with `args`, in `cwd` when one is given, with `env` added to the
  // environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env = {},
               const std::filesystem::path& cwd = {}) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execv(program.c_str(), argv.data());
      ::_exit(121);
    }
  }
  ~ChildProcess() { kill9(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code, or -1 on a time-out or a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done_ ? code_ : -1;
  }
  // The signal that ended it after wait() saw it end, else 0.
  int term_signal() const { return signal_; }
  // SIGTERM, then SIGKILL when it has not ended within the time.
  void terminate(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (done_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait(timeout) == -1 && !done_) kill9();
  }
  void kill9() {
    if (done_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    done_ = true;
    code_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
  int signal_ = 0;
};

}  // namespace mirvak::test
