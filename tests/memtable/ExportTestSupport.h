/*
 * Runs a child process with posix_spawn, waits for it to end and then reads back the file its
 * output went to; a second helper loads a whole file as bytes.
 */
#pragma once
// Running an outside program from a test: an argument vector, its standard
// output and error into one text.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace kvtest {

struct ProgramResult {
  int ExitCode = -1;  // -1: did not start or did not exit normally
  std::string Output;
};

// Needs at least one argument. argv[0] is used as the path itself, with no PATH search. The vector
// is taken by value because posix_spawn wants writable char pointers.
inline ProgramResult RunProgram(std::vector<std::string> args) {
  TempDir dir;
  const std::string out = dir.File("out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1, since the actions run in order. Sharing one open file
  // keeps both streams on one offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ProgramResult r;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {}
  if (WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
  std::ifstream in(out, std::ios::binary);
  r.Output.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kvtest
