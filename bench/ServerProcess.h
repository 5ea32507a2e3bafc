#pragma once
// The sample server Tabulon in a child process of its own, so that its memory
// is measured alone, and the resident-size figures of a process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/app/Application.h"
#include "samples/tabulon/Tabulon.h"

namespace kvbench {

// A "Vm...:" figure of /proc/<pid>/status in bytes (0 when absent).
inline int64_t StatusBytes(pid_t aPid, const char* aKey) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/status");
  std::string line;
  const std::string key = std::string(aKey) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size()) * 1024;
  return 0;
}

inline int64_t Rss(pid_t aPid) { return StatusBytes(aPid, "VmRSS"); }

// Bytes in the process's anonymous memory files (a large reply's page is
// kept in one): the system holds them, outside the resident size.
inline int64_t MemoryFileBytes(pid_t aPid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(aPid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(e.path(), linkError).string();
    if (linkError || target.rfind("/memfd:", 0) != 0) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

// The peak of a process's resident size plus its memory files while it
// runs, sampled every aEvery (20 ms unless told).
class MemorySampler {
public:
  explicit MemorySampler(pid_t aPid, std::chrono::milliseconds aEvery = std::chrono::milliseconds(20))
      : thread_([this, aPid, aEvery] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), Rss(aPid) + MemoryFileBytes(aPid));
            std::this_thread::sleep_for(aEvery);
          }
        }) {}
  ~MemorySampler() { Stop(); }
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

// Seconds of CPU (user and system) a process has used so far.
inline double CpuSeconds(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The fields after the command's closing parenthesis: utime and stime are
  // the 12th and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i)
    if (i >= 12) ticks += std::atoll(field.c_str());
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
inline int64_t PeakRss(pid_t aPid) { return StatusBytes(aPid, "VmHWM"); }

// Starts a new peak: the process's peak resident size becomes its current one.
inline void ResetPeak(pid_t aPid) { std::ofstream("/proc/" + std::to_string(aPid) + "/clear_refs") << "5"; }

// A run's own folder below /tmp, removed with its content on the way out
// (declared before the servers that use it, so that they stop first).
class ScratchFolder {
public:
  explicit ScratchFolder(const std::string& aPrefix) {
    std::string pattern = "/tmp/" + aPrefix + "_XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& Path() const { return path_; }

private:
  std::string path_;
};

inline double Mb(int64_t aBytes) { return static_cast<double>(aBytes) / 1e6; }

// Tabulon with its own settings and open login, serving aDatabase as
// "DBDEMOS" (or the alias of that name aSetup defines in the child before
// the server starts), in a session of its own, until its control pipe
// closes.
class ServerProcess {
public:
  explicit ServerProcess(const std::string& aFolder, const std::string& aDatabase,
                         const std::function<void()>& aSetup = {}) {
    int portPipe[2], control[2];
    if (::pipe(portPipe) != 0 || ::pipe(control) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // A session of its own, as a server started as a service has, and as
      // the throw-away PostgreSQL cluster has: where the scheduler shares the
      // processors between sessions, the server does not share one share
      // with the benchmark's clients while PostgreSQL's backends have theirs.
      ::setsid();
      ::close(portPipe[0]);
      ::close(control[1]);
      std::_Exit(Serve(aFolder, aDatabase, aSetup, portPipe[1], control[0]));
    }
    ::close(portPipe[1]);
    ::close(control[0]);
    control_ = control[1];
    int port = 0;
    if (::read(portPipe[0], &port, sizeof port) != sizeof port || port <= 0)
      throw std::runtime_error("the server did not start");
    ::close(portPipe[0]);
    port_ = port;
  }
  ~ServerProcess() {
    ::close(control_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }

private:
  static int Serve(const std::string& aFolder, const std::string& aDatabase, const std::function<void()>& aSetup,
                   int aPortFd, int aControlFd) {
    try {
      if (aSetup) aSetup();
      kv::tabulon::TTabulonOptions options;
      options.Port = 0;
      options.OpenLogin = true;
      options.UsersFile = aFolder + "/tabulon.users";
      options.DatabaseFile = aDatabase;
      kv::tabulon::TTabulon server(options, nullptr);
      server.Open();
      const int port = server.Port();
      if (::write(aPortFd, &port, sizeof port) != sizeof port) return 1;
      ::close(aPortFd);
      std::thread stopper([aControlFd] {
        char c;
        while (::read(aControlFd, &c, 1) > 0) {}
        kv::Application().Terminate();
      });
      kv::Application().Run();
      stopper.join();
      server.Close();
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "server: %s\n", e.what());
      return 1;
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int control_ = -1;
};

// Waits (up to 3 s) for the server's resident size to settle at or below
// aGoal; returns the last figure.
inline int64_t SettledRss(pid_t aPid, int64_t aGoal) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int64_t rss = Rss(aPid);
  while (rss > aGoal && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rss = Rss(aPid);
  }
  return rss;
}

}  // namespace kvbench
