#pragma once
// A sample server program run as a child process: its standard output is
// collected line by line, its port read from its "listening on port N" line,
// and its end awaited with a deadline that only catches hangs.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvtest {

class SampleProcess {
public:
  SampleProcess(const std::string& aProgram, std::vector<std::string> aArgs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    aArgs.insert(aArgs.begin(), aProgram);
    std::vector<char*> argv;
    for (auto& a : aArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, aProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + aProgram);
    }
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  }
  ~SampleProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      WaitExit(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
  }
  SampleProcess(const SampleProcess&) = delete;
  SampleProcess& operator=(const SampleProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The port of the program's "listening on port N" line; 0 when none came.
  int Port(std::chrono::milliseconds aLimit = std::chrono::seconds(30)) {
    const std::string mark = "listening on port ";
    std::unique_lock lock(mx_);
    int port = 0;
    cv_.wait_for(lock, aLimit, [&] {
      for (const auto& l : lines_)
        if (auto at = l.find(mark); at != std::string::npos) port = std::stoi(l.substr(at + mark.size()));
      return port != 0 || ended_;
    });
    return port;
  }

  // Whether a line holding aText came (false once the program ended without one).
  bool WaitFor(const std::string& aText, std::chrono::milliseconds aLimit = std::chrono::seconds(30)) {
    std::unique_lock lock(mx_);
    bool found = false;
    cv_.wait_for(lock, aLimit, [&] {
      for (const auto& l : lines_)
        if (l.find(aText) != std::string::npos) found = true;
      return found || ended_;
    });
    return found;
  }

  void Signal(int aSignal) { ::kill(pid_, aSignal); }

  // The wait status once the program ended; nullopt when it still runs after aLimit.
  std::optional<int> WaitExit(std::chrono::milliseconds aLimit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string Output() {
    std::lock_guard lock(mx_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

private:
  void Read(int aFd) {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(aFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mx_);
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
        lines_.push_back(partial.substr(0, nl));
      cv_.notify_all();
    }
    ::close(aFd);
    std::lock_guard lock(mx_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mx_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace kvtest
