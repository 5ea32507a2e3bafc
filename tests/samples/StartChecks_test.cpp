// The sample server programs refuse a wrong configuration at start: each
// case exits with 1 and says why, before any file is written; and a running
// server's log lines carry their time, with a login whose database fails
// and a request that fails logged as failed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "samples/common/StartChecks.h"
#include "samples/common/UsersFile.h"
#include "tests/samples/SampleProcess.h"
#include "tests/samples/SampleWire.h"
#include "tests/server/SocketClient.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using kvtest::ShellQuoted;

// Runs aCommand in aFolder; its exit code, with standard output and error in aOutput.
int RunIn(const fs::path& aFolder, const std::string& aCommand, std::string& aOutput) {
  // The deadline only catches a server that started when it should not have.
  return kvtest::Shell("cd " + ShellQuoted(aFolder.string()) + " && timeout 60 " + aCommand, aOutput);
}

std::set<std::string> Files(const fs::path& aFolder) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(aFolder))
    names.insert(fs::relative(e.path(), aFolder).string());
  return names;
}

// A socket listening on a free port of every IPv4 address, as a server's.
class Listener {
public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int Port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

struct StartCase {
  const char* name;
  const char* program;
  // Puts the case's files into the folder; returns the arguments (and any
  // environment settings before them) of the run.
  std::function<std::string(const fs::path& aFolder, const Listener& aBusy)> setup;
  // What the message says; %F is the folder.
  std::string message;
};

const std::string kValidAdmin = "admin:$y$j9T$abcdefghijklmnop$ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq\n";

std::string Write(const fs::path& aFile, const std::string& aText) {
  std::ofstream(aFile, std::ios::binary) << aText;
  return aFile.string();
}

// Tabulon as a program serving a copy of the sample database, with the user
// alice and aPassword in its users file.
struct TabulonProgram {
  explicit TabulonProgram(const std::string& aPassword) : db(dir.File("orders.db")) {
    fs::copy_file(KAVLON_DEMO_DB, db);
    const std::string aliases = Write(dir.Path() / "a.ini", "[DBDEMOS]\nDRIVER=SQLITE\nPATH=" + db + "\n");
    const std::string users = dir.File("tabulon.users");
    kv::samples::TUsersFile(users).SetPassword("alice", aPassword);
    program = std::make_unique<kvtest::SampleProcess>(KAVLON_TABULON_EXE,
                                                      std::vector<std::string>{"--port", "0", "--users", users,
                                                                               "--aliases", aliases});
  }
  kvtest::TempDir dir;
  std::string db;
  std::unique_ptr<kvtest::SampleProcess> program;
};

}  // namespace

TEST(SampleStart, EachMisconfigurationStopsTheProgramBeforeItWritesAnything) {
  const std::string tabulon = KAVLON_TABULON_EXE;
  const std::string horvane = KAVLON_HORVANE_EXE;
  const std::vector<StartCase> cases = {
      {"alias file missing", "tabulon", [](const fs::path&, const Listener&) { return "--aliases none.ini"; },
       "alias file none.ini: no such file or directory"},
      {"alias file of the environment missing", "tabulon",
       [](const fs::path& f, const Listener&) { return "KAVLON_ALIASES=" + ShellQuoted((f / "gone.ini").string()); },
       "alias file %F/gone.ini: no such file or directory"},
      {"alias file a folder", "tabulon",
       [](const fs::path& f, const Listener&) {
         fs::create_directory(f / "aliases");
         return std::string("--aliases aliases");
       },
       "alias file aliases: not a regular file"},
      {"alias file malformed", "tabulon",
       [](const fs::path& f, const Listener&) {
         Write(f / "a.ini", "; demo\nPATH=early.db\n[DBDEMOS]\nDRIVER=SQLITE\nthis is no setting\nPATH=x.db\n[\n");
         return std::string("--aliases a.ini");
       },
       "alias file a.ini: malformed lines 2, 5, 7"},
      {"alias without a known driver", "tabulon",
       [](const fs::path& f, const Listener&) {
         Write(f / "a.ini", "[DBDEMOS]\nDRIVER=SQLITE\nPATH=x.db\n\n[OTHER]\nDRIVER=ORACLE\n");
         return std::string("--aliases a.ini");
       },
       "alias file a.ini line 5: alias OTHER: unknown DRIVER ORACLE (SQLITE or POSTGRES)"},
      {"database missing", "tabulon",
       [](const fs::path& f, const Listener&) {
         Write(f / "a.ini", "[DBDEMOS]\nDRIVER=SQLITE\nPATH=nowhere.db\n");
         return std::string("--aliases a.ini");
       },
       "database DBDEMOS cannot be opened: "},
      {"database no database", "tabulon",
       [](const fs::path& f, const Listener&) {
         Write(f / "text.db", std::string(4096, 'x'));
         Write(f / "a.ini", "[DBDEMOS]\nDRIVER=SQLITE\nPATH=text.db\n");
         return std::string("--aliases a.ini");
       },
       "database DBDEMOS cannot be opened: "},
      {"sample database copy damaged", "tabulon",
       [](const fs::path& f, const Listener&) {
         Write(f / "DBDEMOS.db", "not a database");
         return std::string("");
       },
       "database DBDEMOS cannot be opened: "},
      {"port in use", "tabulon",
       [](const fs::path&, const Listener& busy) { return "--port " + std::to_string(busy.Port()); },
       "cannot listen on port %P: address already in use"},
      {"port in use (file server)", "horvane",
       [](const fs::path&, const Listener& busy) { return "--port " + std::to_string(busy.Port()); },
       "cannot listen on port %P: address already in use"},
      {"users file a folder", "tabulon",
       [](const fs::path& f, const Listener&) {
         fs::create_directory(f / "tabulon.users");
         return std::string("");
       },
       "users file tabulon.users: not a regular file"},
      {"code page unknown", "tabulon",
       [](const fs::path&, const Listener&) { return std::string("KAVLON_CODEPAGE=KLINGON"); },
       "KAVLON_CODEPAGE: unknown code page 'KLINGON'"},
      {"code page that changes ASCII text", "horvane",
       [](const fs::path&, const Listener&) { return std::string("KAVLON_CODEPAGE=UTF-16"); },
       "KAVLON_CODEPAGE: code page 'UTF-16' changes ASCII text"},
      {"users file malformed", "horvane",
       [](const fs::path& f, const Listener&) {
         Write(f / "u", "# users\n" + kValidAdmin + "bob\n\neve:plain\nmal lory:$y$x\n");
         return std::string("--users u");
       },
       "users file u: malformed lines 3, 5, 6"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir dir;
    Listener busy;
    const std::string args = c.setup(dir.Path(), busy);
    const std::set<std::string> before = Files(dir.Path());
    // Settings go before the program; options after it.
    const std::string exe = ShellQuoted(std::string(c.program) == "tabulon" ? tabulon : horvane);
    const bool env = args.rfind("KAVLON_", 0) == 0;
    std::string output;
    const int code = RunIn(dir.Path(), "env -u KAVLON_ALIASES " + (env ? args + " " + exe : exe + " " + args), output);
    std::string message = std::regex_replace(c.message, std::regex("%F"), dir.Path().string());
    message = std::regex_replace(message, std::regex("%P"), std::to_string(busy.Port()));
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find(std::string(c.program) + ": " + message), std::string::npos) << output;
    EXPECT_EQ(Files(dir.Path()), before) << output;
  }
}

// KAVLON_CODEPAGE picks the code page: CP949 when unset or empty, any name
// iconv knows that keeps ASCII bytes as they are, in upper case.
TEST(SampleStart, CodePageSetting) {
  const std::pair<const char*, const char*> accepted[] = {{nullptr, "CP949"}, {"", "CP949"},      {"utf-8", "UTF-8"},
                                                          {"UTF8", "UTF8"},   {"cp949", "CP949"}, {"CP1252", "CP1252"}};
  for (const auto& [value, name] : accepted)
    EXPECT_EQ(kv::samples::CodePageSetting(value), name) << (value ? value : "(unset)");
  for (const char* value : {"KLINGON", "UTF-16", "UCS-4", "UTF-7"})
    EXPECT_THROW(kv::samples::CodePageSetting(value), kv::Exception) << value;
}

// The program finds the sample database next to itself, not at a path of the
// build: a copy of it elsewhere, without the database, says what it missed.
TEST(SampleStart, TheSampleDatabaseIsLookedForNextToTheProgram) {
  kvtest::TempDir dir;
  fs::create_directories(dir.Path() / "bin");
  fs::create_directories(dir.Path() / "work");
  fs::copy_file(KAVLON_TABULON_EXE, dir.Path() / "bin/tabulon");
  std::string output;
  EXPECT_EQ(RunIn(dir.Path() / "work", "env -u KAVLON_ALIASES ../bin/tabulon --port 0", output), 1) << output;
  EXPECT_NE(output.find("tabulon: the sample database is missing (looked for " + (dir.Path() / "bin").string() +
                        "/DBDEMOS.db, " + (dir.Path() / "bin").string() + "/../share/kavlon/DBDEMOS.db)"),
            std::string::npos)
      << output;
  EXPECT_TRUE(fs::is_empty(dir.Path() / "work"));

  // --help names the files it makes and the environment it reads.
  ASSERT_EQ(RunIn(dir.Path() / "work", "../bin/tabulon --help", output), 0) << output;
  for (const char* text : {"tabulon.users", "DBDEMOS.db", "KAVLON_ALIASES", "/share/kavlon/DBDEMOS.db"})
    EXPECT_NE(output.find(text), std::string::npos) << text << "\n" << output;
}

// Log lines start with their time; a login that passes the password check
// but whose database cannot be connected is logged as failed, not as a login.
TEST(SampleStart, LogLinesCarryTheirTimeAndAFailedDatabaseLoginIsLoggedAsFailed) {
  TabulonProgram run("right");
  kvtest::SampleProcess& program = *run.program;
  const int port = program.Port();
  ASSERT_GT(port, 0) << program.Output();
  {
    kvtest::RawClient first(port);
    ASSERT_TRUE(first.Send(kvtest::SampleRequest("LOGIN", 1, "alice", "right")));
    auto reply = first.ReadList();
    ASSERT_TRUE(reply && reply->ReadBoolean("RESULT", false)) << program.Output();
  }
  ASSERT_TRUE(program.WaitFor("login: alice")) << program.Output();
  // The database goes away: the next login passes its password check and fails on it.
  fs::remove(run.db);
  kvtest::RawClient second(port);
  ASSERT_TRUE(second.Send(kvtest::SampleRequest("LOGIN", 1, "alice", "right")));
  auto refused = second.ReadList();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ReadBoolean("RESULT", true));
  EXPECT_TRUE(program.WaitFor("login failed: alice #")) << program.Output();
  program.Signal(SIGTERM);
  ASSERT_TRUE(program.WaitExit(std::chrono::seconds(30)));

  const std::string log = program.Output();
  size_t logins = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S)"))) << line;
    if (line.find(" login: alice") != std::string::npos) ++logins;
  }
  EXPECT_EQ(logins, 1u) << log;
  EXPECT_NE(log.find("login failed: alice #"), std::string::npos) << log;
}

// Every request that fails has a log line with its kind and the reply's code
// and message (never the request's values); a request that succeeds has none.
TEST(SampleStart, AFailedRequestIsLoggedAsFailed) {
  TabulonProgram run("hush-hush-pw");
  kvtest::SampleProcess& program = *run.program;
  const int port = program.Port();
  ASSERT_GT(port, 0) << program.Output();

  kvtest::RawClient client(port);
  int32_t id = 0;
  // The reply to the request just sent; announcements to all are passed over.
  auto request = [&](const std::string& aType, const std::string& aSql) -> std::unique_ptr<kv::TmList> {
    if (!client.Send(kvtest::SampleRequest(aType, ++id, "alice", "hush-hush-pw", aSql))) return nullptr;
    for (;;) {
      auto reply = client.ReadList();
      if (!reply || reply->ReadInteger("ID", -1) == id) return reply;
    }
  };
  auto login = request("LOGIN", "");
  ASSERT_TRUE(login && login->ReadBoolean("RESULT", false)) << program.Output();

  struct RequestCase {
    const char* type;
    std::string sql;
    bool fails;
  };
  const std::vector<RequestCase> cases = {
      {"QUERY", "SELECT COUNT(*) FROM orders", false},
      {"QUERY", "SELECT * FROM no_such_table WHERE Note = 'hush-hush'", true},
      {"SVRTIME", "", false},
      {"EXECSQL", "UPDATE customers SET Company = NULL WHERE City <> 'hush-hush'", true},
      {"EXECSQL", "UPDATE orders SET Note = 'checked' WHERE OrderNo < 0", false},
      {"NOSUCHKIND", "", true},
  };
  std::vector<std::string> expected;
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.sql);
    auto reply = request(c.type, c.sql);
    ASSERT_TRUE(reply) << program.Output();
    ASSERT_EQ(reply->ReadBoolean("RESULT", c.fails), !c.fails) << reply->ReadString("MSG", "");
    if (!c.fails) continue;
    // The message on one line: its line breaks become spaces.
    std::string message = reply->ReadString("MSG", "");
    std::replace_if(
        message.begin(), message.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    expected.push_back(std::string(c.type) + ": " + std::to_string(reply->ReadInteger("ERRCODE", 0)) +
                       (message.empty() ? "" : " " + message));
    // The line comes once the request is answered: waited for, not timed.
    EXPECT_TRUE(program.WaitFor(expected.back())) << program.Output();
  }
  program.Signal(SIGTERM);
  ASSERT_TRUE(program.WaitExit(std::chrono::seconds(30)));

  // Requests are reported in order, so the last failure's line shows that
  // the requests before it were reported too: exactly the failed ones are.
  const std::string log = program.Output();
  std::vector<std::string> failed;
  std::istringstream lines(log);
  const std::regex line(R"(^\S+ \S+ request failed: alice #\d+ 127\.0\.0\.1: (.*)$)");
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) failed.push_back(m[1]);
  }
  EXPECT_EQ(failed, expected) << log;
  // Neither the password nor the statements' values.
  EXPECT_EQ(log.find("hush-hush"), std::string::npos) << log;
}
