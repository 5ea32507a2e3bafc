// The library as a user meets it: installed into a prefix, found by an outside
// CMake project, linked into plain programs (the README's examples, exactly as
// printed) that run against the sample database server without a main loop
// of their own and end without closing anything; and built as a
// sub-directory of another project.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "samples/common/UsersFile.h"
#include "samples/tabulon/Tabulon.h"
#include "tests/samples/SampleProcess.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using kvtest::Shell;
using kvtest::ShellQuoted;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The C++ blocks of the README marked "<!-- example: NAME -->" on the line
// before the fence, by name.
std::map<std::string, std::string> ReadmeExamples() {
  std::istringstream readme(Read(fs::path(KV_SOURCE_DIR) / "README.md"));
  const std::regex marker(R"(^<!-- example: ([A-Za-z0-9_-]+) -->\s*$)");
  std::map<std::string, std::string> examples;
  std::string line, name;
  bool inBlock = false;
  while (std::getline(readme, line)) {
    std::smatch m;
    if (inBlock) {
      if (line == "```") {
        inBlock = false;
        name.clear();
      } else {
        examples[name] += line + "\n";
      }
    } else if (std::regex_match(line, m, marker)) {
      name = m[1];
    } else if (!name.empty()) {
      EXPECT_EQ(line, "```cpp") << "the example " << name << " must follow its marker";
      inBlock = line == "```cpp";
      if (!inBlock) name.clear();
    }
  }
  return examples;
}

// The sample database server on a free port, with a users file whose admin
// password the programs get from their environment. Its events run on the
// library's own loop thread: this process never runs a loop either.
class SampleServer {
public:
  SampleServer() {
    kv::tabulon::TTabulonOptions options;
    options.Port = 0;
    options.UsersFile = dir_.File("tabulon.users");
    options.DatabaseFile = dir_.File("DBDEMOS.db");
    options.SampleDatabase = KAVLON_DEMO_DB;
    const std::string password = *kv::samples::TUsersFile(options.UsersFile).CreateWithAdmin();
    server_ = std::make_unique<kv::tabulon::TTabulon>(options, nullptr);
    server_->Open();
    env_ = "KAVLON_HOST=127.0.0.1 KAVLON_PORT=" + std::to_string(server_->Port()) +
           " KAVLON_USER=admin KAVLON_PASSWORD=" + ShellQuoted(password) + " ";
  }
  // The settings of a program run against this server, as a command's prefix.
  const std::string& Env() const { return env_; }

private:
  std::string env_;
  kvtest::TempDir dir_;
  std::unique_ptr<kv::tabulon::TTabulon> server_;
};

// Configures and builds the CMake project in source with the given cache
// settings; false (with the output) on failure.
::testing::AssertionResult BuildProject(const fs::path& source, const fs::path& build,
                                        const std::vector<std::string>& settings, bool configureOnly = false) {
  std::string command = ShellQuoted(KV_CMAKE) + " -S " + ShellQuoted(source.string()) + " -B " +
                        ShellQuoted(build.string()) + " -G Ninja -DCMAKE_MAKE_PROGRAM=" + ShellQuoted(KV_MAKE_PROGRAM) +
                        " -DCMAKE_CXX_COMPILER=" + ShellQuoted(KV_CXX_COMPILER) +
                        " -DCMAKE_C_COMPILER=" + ShellQuoted(KV_C_COMPILER) + " -DCMAKE_BUILD_TYPE=Debug";
  for (const auto& s : settings) command += " " + ShellQuoted("-D" + s);
  std::string output;
  if (Shell(command, output) != 0) return ::testing::AssertionFailure() << command << "\n" << output;
  if (configureOnly) return ::testing::AssertionSuccess();
  command = ShellQuoted(KV_CMAKE) + " --build " + ShellQuoted(build.string());
  if (Shell(command, output) != 0) return ::testing::AssertionFailure() << command << "\n" << output;
  return ::testing::AssertionSuccess();
}

}  // namespace

// The installed tree, and the README's examples built against it by a
// project that only finds the package.
TEST(InstalledPackage, ReadmeExamplesBuildAgainstItAndRunAsPrinted) {
  kvtest::TempDir dir;
  const fs::path prefix = dir.Path() / "prefix";
  std::string output;
  ASSERT_EQ(Shell(ShellQuoted(KV_CMAKE) + " --install " + ShellQuoted(KV_BINARY_DIR) + " --prefix " +
                      ShellQuoted(prefix.string()),
                  output),
            0)
      << output;

  // Headers under kavlon/, without the socket internals that need Asio.
  EXPECT_TRUE(fs::exists(prefix / "include/kavlon/client/Request.h"));
  EXPECT_TRUE(fs::exists(prefix / "include/kavlon/platform/app/Application.h"));
  EXPECT_FALSE(fs::exists(prefix / "include/kavlon/platform/net/SocketHub.h"));
  // The library with a versioned SONAME, exporting none of Asio's symbols.
  fs::path lib;
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (e.path().filename() == "libkavlon.so") lib = e.path();
  ASSERT_FALSE(lib.empty());
  ASSERT_TRUE(fs::is_symlink(lib));
  ASSERT_EQ(Shell("readelf -d " + ShellQuoted(lib.string()), output), 0) << output;
  EXPECT_NE(output.find("Library soname: [libkavlon.so.3]"), std::string::npos) << output;
  ASSERT_EQ(Shell("nm -D -C --defined-only " + ShellQuoted(lib.string()), output), 0);
  EXPECT_NE(output.find("kv::TSocketRequest::"), std::string::npos);
  EXPECT_EQ(output.find("asio::"), std::string::npos);
  // pkg-config finds the tree where it lies.
  const std::string pkgConfig =
      "PKG_CONFIG_PATH=" + ShellQuoted((lib.parent_path() / "pkgconfig").string()) + " pkg-config ";
  ASSERT_EQ(Shell(pkgConfig + "--modversion kavlon", output), 0) << output;
  EXPECT_EQ(output, "3.2.0\n");
  ASSERT_EQ(Shell(pkgConfig + "--cflags --libs kavlon", output), 0) << output;
  std::smatch include;
  ASSERT_TRUE(std::regex_search(output, include, std::regex(R"(-I(\S+))"))) << output;
  EXPECT_EQ(fs::weakly_canonical(include[1].str()), fs::weakly_canonical(prefix / "include/kavlon")) << output;
  EXPECT_NE(output.find("-lkavlon"), std::string::npos) << output;

  // The sample server, installed with its database in the data folder, serves
  // a copy of it from the folder it runs in.
  ASSERT_TRUE(fs::is_regular_file(prefix / "share/kavlon/DBDEMOS.db"));
  {
    const fs::path work = dir.Path() / "work";
    fs::create_directories(work);
    kvtest::SampleProcess tabulon("/bin/sh", {"-c", "cd " + ShellQuoted(work.string()) + " && exec " +
                                                        ShellQuoted((prefix / "bin/tabulon").string()) + " --port 0"});
    EXPECT_GT(tabulon.Port(), 0) << tabulon.Output();
    EXPECT_NE(tabulon.Output().find("copied the sample database " + (prefix / "bin").string() +
                                    "/../share/kavlon/DBDEMOS.db to " + (work / "DBDEMOS.db").string()),
              std::string::npos)
        << tabulon.Output();
    tabulon.Signal(SIGTERM);
    const std::optional<int> status = tabulon.WaitExit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << tabulon.Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tabulon.Output();
  }

  const std::map<std::string, std::string> examples = ReadmeExamples();
  ASSERT_TRUE(examples.count("client-orders")) << "the README's client example is marked";
  ASSERT_TRUE(examples.count("client-post")) << "the README's posting example is marked";
  const fs::path sources = dir.Path() / "examples";
  fs::create_directories(sources);
  for (const auto& [name, code] : examples) std::ofstream(sources / (name + ".cpp")) << code;
  const fs::path build = dir.Path() / "build";
  ASSERT_TRUE(BuildProject(fs::path(KV_SOURCE_DIR) / "tests/firstuse/consumer", build,
                           {"CMAKE_PREFIX_PATH=" + prefix.string(), "KAVLON_EXAMPLES_DIR=" + sources.string()}));

  SampleServer server;
  for (const auto& [name, code] : examples) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Shell(server.Env() + "timeout 120 " + ShellQuoted((build / name).string()), output), 0) << output;
    if (name == "client-post") { EXPECT_NE(output.find("order 1001 shipped\n"), std::string::npos) << output; }
    if (name != "client-orders") continue;
    EXPECT_TRUE(std::regex_search(output, std::regex(R"((^|\n)server time \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
        << output;
    // The 200 orders of the sample database in order, then their count.
    std::vector<int> numbers;
    const std::regex order(R"(order (\d+) customer \d+ total \d+\.\d\d)");
    for (std::sregex_iterator it(output.begin(), output.end(), order), end; it != end; ++it)
      numbers.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(numbers.size(), 200u) << output;
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], 1001 + static_cast<int>(i));
    EXPECT_NE(output.find("\n200 orders\n"), std::string::npos) << output;
  }
}

// A program ends while the library's loop thread runs its timer and its
// connection is open: no crash, no hang, no sanitizer report, whichever way.
TEST(ProgramExit, WithoutClosingAnythingEndsCleanly) {
  SampleServer server;
  for (const char* mode : {"return", "exit", "static"}) {
    SCOPED_TRACE(mode);
    std::string output;
    // What exit leaves undestroyed is no leak to report.
    const std::string env = std::string(mode) == "exit" ? "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" " : "";
    EXPECT_EQ(Shell(server.Env() + env + "timeout 120 " + ShellQuoted(KV_EXIT_PROBE) + " " + mode, output), 0)
        << output;
    EXPECT_NE(output.find("orders 200"), std::string::npos) << output;
  }
}

// Another project's add_subdirectory gets the library alone (no tests,
// benchmarks, fuzz replays or samples), and needs no libpq without the
// PostgreSQL driver.
TEST(Subproject, BuildsTheLibraryAloneAndPostgresIsOptional) {
  kvtest::TempDir dir;
  const fs::path program = dir.Path() / "program.cpp";
  std::ofstream(program) << "int main() {}\n";
  const fs::path build = dir.Path() / "build";
  ASSERT_TRUE(BuildProject(fs::path(KV_SOURCE_DIR) / "tests/firstuse/subproject", build,
                           {"KAVLON_SOURCE_DIR=" + std::string(KV_SOURCE_DIR), "KAVLON_PROGRAM=" + program.string(),
                            "KAVLON_POSTGRES=OFF", "KAVLON_UNITY=OFF"},
                           true));
  std::string targets;
  ASSERT_EQ(Shell(ShellQuoted(KV_CMAKE) + " --build " + ShellQuoted(build.string()) + " --target help", targets), 0)
      << targets;
  EXPECT_NE(targets.find("kavlon:"), std::string::npos) << targets;
  EXPECT_NE(targets.find("kv_client:"), std::string::npos) << targets;
  for (const char* absent : {"_tests:", "_bench:", "_replay:", "tabulon:", "kv_pgcluster:"})
    EXPECT_EQ(targets.find(absent), std::string::npos) << absent;
  const std::string ninja = Read(build / "build.ninja");
  EXPECT_EQ(ninja.find("libpq"), std::string::npos);
  EXPECT_EQ(ninja.find("PgDriver.cpp"), std::string::npos);
  EXPECT_NE(ninja.find("PgDriverMissing.cpp"), std::string::npos);
}
