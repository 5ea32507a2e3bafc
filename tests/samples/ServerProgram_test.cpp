// The sample servers as programs: the addresses they listen on (IPv6 and
// IPv4, or the one --listen names), the options --help names and --version,
// and the terminal that --add-user's password prompt leaves as it found it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/samples/SampleProcess.h"
#include "tests/samples/SampleWire.h"
#include "tests/support/TestSupport.h"

// Runs the server programs as separate processes and judges them from outside: by whether a login
// over a socket is answered, by exit codes and printed text, and by the state of a
// pseudo-terminal. The listening test starts a fresh process for each case and reads the port from
// its output before connecting. The prompt test spawns its process directly, since it needs the
// terminal as standard input, and hands this environment on to it.
extern char** environ;

using namespace std::chrono_literals;

namespace {

// Logs in over aAddress (an IPv4 or IPv6 literal); true when a reply came.
bool LoginAnswered(const std::string& aAddress, int aPort) {
  const bool v6 = aAddress.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(aPort));
    ::inet_pton(AF_INET6, aAddress.c_str(), &sa->sin6_addr);
    size = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(aPort));
    ::inet_pton(AF_INET, aAddress.c_str(), &sa->sin_addr);
    size = sizeof *sa;
  }
  bool answered = false;
  // A refused connection leaves answered false, which is the expected result for an address the
  // server does not listen on.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0) {
    const std::string login = kvtest::SampleRequest("LOGIN", 1, "guest", "guest");
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the test program.
    if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(login.size())) {
      pollfd p{fd, POLLIN, 0};
      char byte;
      // poll also reports a connection the server closed, where recv gives 0, so one byte must
      // really arrive. Its content is not examined, so a reply that refuses the login counts too.
      answered = ::poll(&p, 1, 30000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

TEST(SampleServerProgram, ListensOnIPv6AndIPv4) {
  kvtest::TempDir dir;
  const std::string aliases = dir.File("aliases.ini");
  std::ofstream(aliases) << "[DBDEMOS]\nDRIVER=SQLITE\nPATH=" << KAVLON_DEMO_DB << "\n";
  // Without --listen both address families must answer on the same port; with an address given,
  // the other family must not answer.
  struct Case {
    const char* program;
    std::vector<std::string> listen;
    bool v4, v6;
  } cases[] = {
      {KAVLON_TABULON_EXE, {}, true, true},
      {KAVLON_HORVANE_EXE, {}, true, true},
      {KAVLON_TABULON_EXE, {"--listen", "::1"}, false, true},
      {KAVLON_HORVANE_EXE, {"--listen", "127.0.0.1"}, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--port", "0", "--open-login", "--aliases", aliases};
    args.insert(args.end(), c.listen.begin(), c.listen.end());
    SCOPED_TRACE(std::string(c.program) + (c.listen.empty() ? "" : " --listen " + c.listen[1]));
    kvtest::SampleProcess program(c.program, args);
    const int port = program.Port();
    ASSERT_GT(port, 0) << program.Output();
    EXPECT_EQ(LoginAnswered("127.0.0.1", port), c.v4) << program.Output();
    EXPECT_EQ(LoginAnswered("::1", port), c.v6) << program.Output();
  }
}

TEST(SampleServerProgram, HelpNamesEveryOptionAndVersionPrintsIt) {
  for (const char* program : {KAVLON_TABULON_EXE, KAVLON_HORVANE_EXE}) {
    SCOPED_TRACE(program);
    std::string help;
    ASSERT_EQ(kvtest::Shell(kvtest::ShellQuoted(program) + " --help", help), 0) << help;
    // The line break, two spaces and trailing space match an option at the start of its own line,
    // not a mention within a sentence.
    for (const char* option : {"--port", "--listen", "--users", "--aliases", "--open-login", "--window", "--add-user",
                               "--version", "--help"})
      EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option << "\n" << help;
    std::string version;
    ASSERT_EQ(kvtest::Shell(kvtest::ShellQuoted(program) + " --version", version), 0) << version;
    EXPECT_NE(version.find("Kavlon v"), std::string::npos) << version;
    std::string bad;
    EXPECT_EQ(kvtest::Shell(kvtest::ShellQuoted(program) + " --listen", bad), 2) << bad;
  }
}

// Interrupted at the password prompt, --add-user leaves the terminal's echo on.
TEST(SampleServerProgram, AddUserPromptRestoresEchoOnSignal) {
  kvtest::TempDir dir;
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    termios start{};
    ASSERT_EQ(::tcgetattr(master, &start), 0);
    ASSERT_TRUE(start.c_lflag & ECHO);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: the terminal is opened as standard input first,
    // then copied to output and error, so the prompt arrives at the master.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {KAVLON_TABULON_EXE, "--users", dir.File("users"), "--add-user", "bob"};
    // argv points into the strings of args, which must stay alive and unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The prompt comes once the echo is off.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.find("Password for bob: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 1000};
      // Waits in steps of one second, so that a silent program cannot hold the loop much past the
      // deadline.
      if (::poll(&p, 1, 1000) != 1) continue;
      char buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(seen.find("Password for bob: "), std::string::npos) << seen;
    termios quiet{};
    ASSERT_EQ(::tcgetattr(master, &quiet), 0);
    // Shows that the echo really went off, without which the check after the signal would prove
    // nothing.
    EXPECT_FALSE(quiet.c_lflag & ECHO);

    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The program must die of the signal itself: restoring the terminal and then exiting with a
    // code such as 130 would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    ::close(master);
  }
}
