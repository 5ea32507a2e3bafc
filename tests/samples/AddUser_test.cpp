// Concurrent "tabulon --add-user" runs on one users file: every run's user is
// kept (each read-modify-write holds the file's lock), and no temporary file
// is left behind.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "samples/common/UsersFile.h"
#include "tests/support/TestSupport.h"

extern char** environ;

using namespace kv::samples;

TEST(TabulonAddUser, ConcurrentRunsKeepEveryUser) {
  kvtest::TempDir dir;
  const std::string users = dir.File("tabulon.users");
  // A temporary a killed run left behind goes with the next run.
  std::ofstream(users + ".tmp-K1LLed") << "admin:stale\n";
  constexpr int kRuns = 16;
  std::vector<pid_t> pids;
  for (int i = 0; i < kRuns; ++i) {
    const std::string command = "printf 'pw" + std::to_string(i) + "\\n' | '" + std::string(KAVLON_TABULON_EXE) +
                                "' --users '" + users + "' --add-user user" + std::to_string(i) + " >/dev/null";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    pids.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  EXPECT_EQ(failed, 0);

  TUsersFile file(users);
  std::set<std::string> names;
  for (const auto& [name, hash] : file.Load()) names.insert(name);
  EXPECT_EQ(names.size(), static_cast<size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) EXPECT_TRUE(file.Check("user" + std::to_string(i), "pw" + std::to_string(i))) << i;
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"tabulon.users", "tabulon.users.lock"}));
}
