#include "tests/support/PgCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPgRoot = "/usr/lib/postgresql";
constexpr const char* kOwner = "postgres";
constexpr auto kStartTimeout = 60s;

// Closes a descriptor on scope exit.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Starts argv[0] with the given argument vector (no shell), standard input
// from /dev/null, standard output and error into outFd, no other inherited
// descriptor, in the folder cwd. Returns the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, int outFd, const std::string& cwd, std::string& error) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output first: when our standard input was closed, outFd may be 0 itself.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Our sockets and files must not live on in a long-running server.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    error = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits up to `timeout` for the child to end; true with its status when it did.
bool WaitExit(pid_t pid, Clock::duration timeout, int& status) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The end of a log, enough to say what went wrong.
std::string Tail(const std::string& text, size_t max = 1500) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Runs a command to its end with its output appended to logPath (or dropped
// when empty). Returns the wait status, or -1 when it could not start or ran
// past the timeout (then it is killed).
int Run(const std::vector<std::string>& args, const std::string& logPath, const std::string& cwd,
        Clock::duration timeout, std::string& error) {
  Fd out(logPath.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                         : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    error = "cannot open " + (logPath.empty() ? std::string("/dev/null") : logPath) + ": " + std::strerror(errno);
    return -1;
  }
  const pid_t pid = Spawn(args, out.get(), cwd, error);
  if (pid < 0) return -1;
  int status = 0;
  if (!WaitExit(pid, timeout, status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    error = args[0] + " did not finish in time";
    return -1;
  }
  return status;
}

bool Succeeded(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A port that was free a moment ago: bind port 0 on loopback and let it go.
// The server may still lose it to someone else; the caller retries then.
int FreePort() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}

// "15" -> {15}, "9.6" -> {9, 6}; empty when the name is no version.
std::vector<int> VersionOf(const std::string& name) {
  std::vector<int> v;
  std::string part;
  std::istringstream in(name);
  while (std::getline(in, part, '.')) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 6) return {};
    v.push_back(std::stoi(part));
  }
  return v;
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Whether every folder above `dir` lets the given user pass through.
bool Reachable(const fs::path& dir, uid_t uid, gid_t gid, std::string& blocker) {
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) break;
    const bool ok = (st.st_mode & S_IXOTH) || (st.st_uid == uid && (st.st_mode & S_IXUSR)) ||
                    (st.st_gid == gid && (st.st_mode & S_IXGRP));
    if (!ok) {
      blocker = p.string();
      return false;
    }
    if (p == p.root_path()) break;
  }
  return true;
}

// The fields of postmaster.pid that matter here: line 1 the server's pid,
// line 4 its port, line 8 its state ("ready" once it accepts connections).
std::vector<std::string> PidFileLines(const std::string& dataDir) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dataDir + "/postmaster.pid"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

std::string PgCluster::FindBinDir() {
  std::error_code ec;
  std::vector<int> best;
  std::string bestDir;
  for (const fs::directory_entry& e : fs::directory_iterator(kPgRoot, ec)) {
    const std::vector<int> version = VersionOf(e.path().filename().string());
    if (version.empty() || (!bestDir.empty() && version <= best)) continue;
    const std::string bin = (e.path() / "bin").string();
    if (Executable(bin + "/initdb") && Executable(bin + "/postgres") && Executable(bin + "/pg_ctl") &&
        Executable(bin + "/pg_isready")) {
      best = version;
      bestDir = bin;
    }
  }
  return bestDir;
}

PgCluster::PgCluster() {
  if (!Prepare() || !InitDb()) return;
  // The free port may be taken between our probe and the server's bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool portClash = false;
    if (StartServer(portClash)) {
      running_ = true;
      error_.clear();
      conninfo_ = "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres connect_timeout=10";
      return;
    }
    if (!portClash) return;
  }
}

PgCluster::~PgCluster() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string PgCluster::ServerLog() const { return dir_.empty() ? std::string() : ReadFile(dir_ + "/server.log"); }

std::vector<std::string> PgCluster::AsOwner(const std::string& tool) const {
  std::vector<std::string> args;
  if (!runuser_.empty()) args = {runuser_, "-u", kOwner, "--"};
  args.push_back(binDir_ + "/" + tool);
  return args;
}

bool PgCluster::Prepare() {
  binDir_ = FindBinDir();
  if (binDir_.empty()) {
    error_ = std::string("no PostgreSQL server found below ") + kPgRoot +
             " (initdb, postgres, pg_ctl, pg_isready; install the postgresql package, see scripts/deps.sh)";
    return false;
  }
  ownerUid_ = ::geteuid();
  ownerGid_ = ::getegid();
  if (ownerUid_ == 0) {
    // The server refuses to run as root: run it as the postgres system user.
    for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser", "/bin/runuser"}) {
      if (Executable(p)) {
        runuser_ = p;
        break;
      }
    }
    if (runuser_.empty()) {
      error_ = "running as root, but runuser is missing (util-linux): the PostgreSQL server refuses to run as root";
      return false;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(kOwner, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      error_ = "running as root, but there is no postgres system user to run the PostgreSQL server as";
      return false;
    }
    ownerUid_ = pw.pw_uid;
    ownerGid_ = pw.pw_gid;
  }

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // Absolute, since the tools run with the cluster folder as working folder.
  if (!ec) tmp = fs::absolute(tmp, ec);
  if (ec) {
    error_ = "no temporary folder: " + ec.message();
    return false;
  }
  std::string pattern = (tmp / "kv_pg_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    error_ = "cannot create a folder below " + tmp.string() + ": " + std::strerror(errno);
    return false;
  }
  dir_ = pattern;
  dataDir_ = dir_ + "/data";
  if (!runuser_.empty()) {
    std::string blocker;
    if (!Reachable(dir_, ownerUid_, ownerGid_, blocker)) {
      error_ = "the postgres user cannot reach " + dir_ + " (" + blocker +
               " is closed to it); set TMPDIR to a folder it can reach";
      return false;
    }
    if (::chown(dir_.c_str(), ownerUid_, ownerGid_) != 0) {
      error_ = "cannot hand " + dir_ + " to the postgres user: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool PgCluster::InitDb() {
  std::vector<std::string> args = AsOwner("initdb");
  for (const char* a :
       {"-D", dataDir_.c_str(), "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"})
    args.emplace_back(a);
  const std::string log = dir_ + "/initdb.log";
  std::string why;
  const int status = Run(args, log, dir_, 120s, why);
  if (!Succeeded(status)) {
    error_ = "initdb failed (" + (status < 0 ? why : ExitText(status)) + "): " + Tail(ReadFile(log));
    return false;
  }
  // Trust for loopback TCP only; the server opens no Unix socket at all.
  // The file stays the owner's: it is rewritten in place.
  std::ofstream hba(dataDir_ + "/pg_hba.conf", std::ios::trunc);
  hba << "# Throw-away test cluster: loopback only, no passwords.\n"
         "host all all 127.0.0.1/32 trust\n";
  hba.close();
  if (!hba) {
    error_ = "cannot write " + dataDir_ + "/pg_hba.conf";
    return false;
  }
  return true;
}

bool PgCluster::StartServer(bool& portClash) {
  portClash = false;
  port_ = FreePort();
  if (port_ == 0) {
    error_ = std::string("no free loopback port: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> args = AsOwner("postgres");
  args.insert(args.end(), {"-D", dataDir_});
  for (std::string setting : {"listen_addresses=127.0.0.1", "unix_socket_directories=", "fsync=off",
                              "synchronous_commit=off", "full_page_writes=off", "max_connections=80",
                              "shared_buffers=16MB", "dynamic_shared_memory_type=mmap", "logging_collector=off"})
    args.insert(args.end(), {"-c", setting});
  args.insert(args.end(), {"-c", "port=" + std::to_string(port_)});

  const std::string logPath = dir_ + "/server.log";
  {
    Fd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (log.get() < 0) {
      error_ = "cannot create " + logPath + ": " + std::strerror(errno);
      return false;
    }
    serverPid_ = Spawn(args, log.get(), dir_, error_);
    if (serverPid_ < 0) return false;
  }

  std::vector<std::string> isReady = {binDir_ + "/pg_isready",
                                      "-q",
                                      "-h",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(port_),
                                      "-U",
                                      "postgres",
                                      "-d",
                                      "postgres",
                                      "-t",
                                      "5"};
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(serverPid_, &status, WNOHANG) == serverPid_) {
      serverPid_ = -1;
      const std::string log = ReadFile(logPath);
      portClash =
          log.find("could not bind") != std::string::npos || log.find("Address already in use") != std::string::npos;
      error_ = "the PostgreSQL server stopped while starting (" + ExitText(status) + "): " + Tail(log);
      return false;
    }
    // Our own server is ready (not another one that took the port), and answers.
    const std::vector<std::string> pid = PidFileLines(dataDir_);
    if (pid.size() >= 8 && pid[3] == std::to_string(port_) && pid[7].rfind("ready", 0) == 0) {
      std::string why;
      if (Succeeded(Run(isReady, "", dir_, 10s, why))) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  error_ = "the PostgreSQL server did not accept connections within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartTimeout).count()) +
           " s: " + Tail(ReadFile(logPath));
  Stop();
  return false;
}

void PgCluster::Stop() {
  running_ = false;
  if (serverPid_ < 0) return;
  std::vector<std::string> args = AsOwner("pg_ctl");
  args.insert(args.end(), {"stop", "-D", dataDir_, "-m", "immediate", "-w", "-t", "30"});
  std::string why;
  Run(args, dir_ + "/stop.log", dir_, 40s, why);
  int status = 0;
  if (!WaitExit(serverPid_, 10s, status)) {
    // pg_ctl could not stop it: signal the server we started directly.
    const std::vector<std::string> pid = PidFileLines(dataDir_);
    const pid_t postmaster = pid.empty() ? 0 : static_cast<pid_t>(std::atoi(pid[0].c_str()));
    if (postmaster > 0) ::kill(postmaster, SIGQUIT);
    if (!WaitExit(serverPid_, 5s, status)) {
      if (postmaster > 0) ::kill(postmaster, SIGKILL);
      ::kill(serverPid_, SIGKILL);
      ::waitpid(serverPid_, &status, 0);
    }
  }
  serverPid_ = -1;
}

}  // namespace kvtest
