#include "samples/tabulon/Tabulon.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSockel.h"
#include "client/Request.h"
#include "core/DatasetPacket.h"
#include "core/MessageList.h"
#include "memtable/KvMemTable.h"
#include "platform/app/Application.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "samples/common/UsersFile.h"
#include "server/BDEDataProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "tests/server/SocketClient.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace kv::tabulon;
using namespace kv::samples;
using namespace std::chrono_literals;
using kvtest::MainLoopTest;

namespace {

std::string ReadFile(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned Mode(const std::string& aPath) {
  struct stat st {};
  EXPECT_EQ(::stat(aPath.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The log of a server, from any thread.
struct LogLines {
  std::mutex lock;
  std::vector<std::string> lines;
  TTabulon::TLogEvent Sink() {
    return [this](const std::string& l) {
      std::lock_guard g(lock);
      lines.push_back(l);
    };
  }
  std::string All() {
    std::lock_guard g(lock);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }
  size_t Count(const std::string& aText) {
    std::string all = All();
    size_t n = 0;
    for (size_t at = all.find(aText); at != std::string::npos; at = all.find(aText, at + 1)) ++n;
    return n;
  }
};

// The admin password as the first start reported it.
std::string NewPassword(LogLines& aLog) {
  const std::string marker = "(shown only now): ";
  std::string all = aLog.All();
  size_t at = all.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return all.substr(at, all.find('\n', at) - at);
}

std::string LoginRequest(const std::string& aName, const std::string& aPassword) {
  TmList list;
  list.WriteInteger("ID", 1);
  list.WriteString("TYPE", "LOGIN");
  list.WriteString("USERNAME", aName);
  list.WriteString("PASSWORD", aPassword);
  std::string payload = list.SaveToString();
  int32_t len = static_cast<int32_t>(payload.size() + 4);
  return std::string(reinterpret_cast<const char*>(&len), 4) + payload;
}

// Options of a server on a free port whose files live in dir.
TTabulonOptions OptionsIn(const kvtest::TempDir& dir) {
  TTabulonOptions options;
  options.Port = 0;
  options.UsersFile = dir.File("tabulon.users");
  options.DatabaseFile = dir.File("DBDEMOS.db");
  options.SampleDatabase = KAVLON_DEMO_DB;
  return options;
}

// A request that logs in as admin over aSocket to the server on aPort.
void AsAdmin(TRequest& aRequest, TClientSockel& aSocket, int aPort, const std::string& aPassword) {
  aRequest.SetClientEngine(&aSocket);
  aRequest.ConnectProp()->SetHost("127.0.0.1");
  aRequest.ConnectProp()->SetPort(static_cast<uint32_t>(aPort));
  aRequest.ConnectProp()->SetUserName("admin");
  aRequest.ConnectProp()->SetPassword(aPassword);
  aRequest.SetWaitCursor(0);
  aRequest.SetTimeOut(10);
}

// Sends a QUERY of aSql on a logged-in request; False when no reply came.
bool SendQuery(TRequest& aRequest, const std::string& aSql, TmList& aReply) {
  TRequestScope scope(aRequest);
  TmList& list = *aRequest.RequestList();
  list.Clear();
  const int32_t id = aRequest.NewID();
  list.WriteInteger("ID", id);
  list.WriteString("TYPE", "QUERY");
  list.WriteString("SQL", aSql);
  return aRequest.SendAndWait(&aReply, id, 0);
}

}  // namespace

// The first start makes the users file exclusively, mode 0600, with admin and
// a hash only; a second start leaves it alone; names are checked against it.
TEST(TabulonUsers, FileCreationAndChecks) {
  kvtest::TempDir dir;
  const std::string path = dir.File("tabulon.users");
  TUsersFile users(path);
  std::optional<std::string> password = users.CreateWithAdmin();
  ASSERT_TRUE(password);
  EXPECT_GE(password->size(), 16u);
  EXPECT_EQ(Mode(path), 0600u);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find(*password), std::string::npos) << "the password is never stored";
  ASSERT_EQ(text.rfind("admin:$", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  const std::string hash = text.substr(6, text.size() - 7);
  EXPECT_TRUE(hash.rfind("$y$", 0) == 0 || hash.rfind("$6$", 0) == 0) << hash;
  EXPECT_TRUE(VerifyPassword(*password, hash));
  EXPECT_FALSE(VerifyPassword(*password + "x", hash));

  EXPECT_FALSE(users.CreateWithAdmin()) << "an existing file is kept";
  EXPECT_EQ(ReadFile(path), text);

  EXPECT_TRUE(users.Check("admin", *password));
  EXPECT_FALSE(users.Check("admin", "wrong"));
  EXPECT_FALSE(users.Check("Admin", *password));
  EXPECT_FALSE(users.Check("nobody", *password));
  EXPECT_FALSE(users.Check("", ""));
  EXPECT_FALSE(TUsersFile(dir.File("missing")).Check("admin", *password));

  // Adding a user keeps the others; a new password replaces the old one.
  users.SetPassword("bob", "first secret");
  users.SetPassword("bob", "second secret");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(users.Check("bob", "second secret"));
  EXPECT_FALSE(users.Check("bob", "first secret"));
  EXPECT_TRUE(users.Check("admin", *password));
  EXPECT_EQ(users.Load().size(), 2u);
  EXPECT_EQ(ReadFile(path).find("secret"), std::string::npos);
  for (const char* bad : {"", "a:b", "with space", "tab\t", "\x01"})
    EXPECT_THROW(users.SetPassword(bad, "x"), Exception) << bad;
  EXPECT_EQ(users.Load().size(), 2u);

  // Malformed lines and comments are skipped; a non-crypt hash never matches.
  std::ofstream(path, std::ios::app) << "# note\n\nbroken line\neve:plaintext\nmallory:\n";
  EXPECT_EQ(users.Load().size(), 4u);
  EXPECT_FALSE(users.Check("eve", "plaintext"));
  EXPECT_FALSE(users.Check("mallory", ""));
  for (const char* h : {"", "*", "*0", "$", "$y$"}) EXPECT_FALSE(VerifyPassword("", h)) << h;

  // Random passwords differ and use letters and digits only.
  std::string p1 = RandomPassword(), p2 = RandomPassword();
  EXPECT_NE(p1, p2);
  for (char c : p1 + p2) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

// The server from its form: the settings, the first start, the login check
// (through OnUserLogin, and over the wire when a LOGIN handler is installed)
// and a log without passwords.
TEST_F(MainLoopTest, TabulonServesAndChecksLogins) {
  kvtest::TempDir dir;
  LogLines log;
  TTabulonOptions options = OptionsIn(dir);
  TTabulon app(options, log.Sink());
  TKavlon* server = app.Server();
  ASSERT_TRUE(server && app.Engine());
  EXPECT_EQ(server->Engine(), app.Engine());
  EXPECT_EQ(server->ConnectProp()->ThreadModel(), tmSingleThread);
  EXPECT_EQ(server->ConnectProp()->ThreadCount(), 3u);
  EXPECT_TRUE(server->Options() == TKvServerOptions{soSyncLogin});
  EXPECT_TRUE(server->DBProp()->UseDB());
  ASSERT_TRUE(app.Provider());
  EXPECT_EQ(server->DBProp()->Dataprovider(), app.Provider());
  EXPECT_EQ(app.Provider()->DefaultDatabase(), "DBDEMOS");
  EXPECT_EQ(app.Provider()->MaxSessionBufferCount(), -1);
  EXPECT_EQ(app.Provider()->DBDataProp()->TransIsolation(), tiDirtyRead);
  EXPECT_FALSE(app.Provider()->UpdateWithSQL());
  EXPECT_EQ(server->PacketOptions()->MaxPacket(), 2400000u);
  EXPECT_EQ(server->UnBoundOptions()->CustomEOF(), "<EOF>");

  app.Open();
  ASSERT_TRUE(server->Active());
  ASSERT_GT(app.Port(), 0);
  EXPECT_EQ(log.Count("listening on port " + std::to_string(app.Port())), 1u);
  const std::string password = NewPassword(log);
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(Mode(options.UsersFile), 0600u);

  auto login = [&](const std::string& name, const std::string& pw) {
    bool useDB = true, accept = true;
    server->OnUserLogin(server, nullptr, name, pw, nullptr, nullptr, useDB, accept);
    return accept;
  };
  EXPECT_TRUE(login("admin", password));
  EXPECT_FALSE(login("admin", password.substr(1)));
  EXPECT_FALSE(login("ghost", password));
  EXPECT_EQ(log.Count("login: admin"), 1u);
  EXPECT_EQ(log.Count("login refused: admin"), 1u);
  EXPECT_EQ(log.Count("login refused: ghost"), 1u);

  if (server->RequestKinds) {
    kvtest::RawClient good(app.Port());
    ASSERT_TRUE(good.Send(LoginRequest("admin", password)));
    auto reply = good.ReadList();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ReadBoolean("RESULT", false));
    kvtest::RawClient bad(app.Port());
    ASSERT_TRUE(bad.Send(LoginRequest("admin", "not it")));
    auto refused = bad.ReadList();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ReadBoolean("RESULT", true));
    EXPECT_TRUE(bad.WaitClosed());
    EXPECT_GE(log.Count("connect #"), 2u);
  }
  app.Close();
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(log.Count(password), 1u) << "the password appears once, when it was made";

  // A second start keeps the file and shows no password.
  LogLines again;
  TTabulon second(options, again.Sink());
  second.Open();
  EXPECT_EQ(NewPassword(again), "");
  EXPECT_EQ(again.Count("1 user(s)"), 1u);
}

// With open login every login is accepted and no users file is made.
TEST_F(MainLoopTest, TabulonOpenLogin) {
  kvtest::TempDir dir;
  LogLines log;
  TTabulonOptions options = OptionsIn(dir);
  options.OpenLogin = true;
  TTabulon app(options, log.Sink());
  app.Open();
  EXPECT_TRUE(app.Server()->ConnectProp()->OpenLogin());
  EXPECT_TRUE(app.CheckLogin("anyone", "anything"));
  EXPECT_FALSE(std::filesystem::exists(options.UsersFile));
}

// The program: bad options, then a run on the main loop that SIGTERM ends
// with exit code 0.
TEST(TabulonProgram, OptionsAndStopOnSignal) {
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return TabulonMain(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(run({"tabulon", "--port", "70000"}), 2);
  EXPECT_EQ(run({"tabulon", "--port"}), 2);
  EXPECT_EQ(run({"tabulon", "--bogus"}), 2);
  EXPECT_EQ(run({"tabulon", "--help"}), 0);

  kvtest::TempDir dir;
  const std::string users = dir.File("u");
  // An alias file that defines DBDEMOS: nothing is copied.
  const std::string aliases = dir.File("aliases.ini");
  std::ofstream(aliases) << "[DBDEMOS]\nDRIVER=SQLITE\nPATH=" << KAVLON_DEMO_DB << "\n";
  std::atomic<int> code{-1};
  std::thread program([&] { code = run({"tabulon", "--port", "0", "--users", users, "--aliases", aliases}); });
  // The signal set is in place once the program's Run took the loop over
  // (the library's own loop thread runs it from the server's open on).
  auto inRun = [] { return Application().Running() && !Application().RunningOwnThread(); };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!inRun() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(inRun());
  ::kill(::getpid(), SIGTERM);
  program.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::filesystem::exists(users));
}

// The sample database end to end: a client's QUERY through TRequest, served
// from the copy the server made of the build's database.
TEST_F(MainLoopTest, TabulonServesOrders) {
  kvtest::TempDir dir;
  LogLines log;
  TTabulonOptions options = OptionsIn(dir);
  TTabulon app(options, log.Sink());
  app.Open();
  ASSERT_TRUE(std::filesystem::exists(options.DatabaseFile)) << log.All();
  TQuery count;
  count.SetDatabaseName("DBDEMOS");
  count.SQL()->SetText("SELECT COUNT(*), MIN(OrderNo) FROM orders");
  count.Open();
  const int rows = count.Fields()->Fields(0)->AsInteger();
  const int first = count.Fields()->Fields(1)->AsInteger();
  count.Close();
  ASSERT_GT(rows, 0);

  TClientSockel socket(nullptr);
  TRequest request(nullptr);
  AsAdmin(request, socket, app.Port(), NewPassword(log));
  ASSERT_TRUE(request.Open(true));
  TmList reply;
  ASSERT_TRUE(SendQuery(request, "select * from orders", reply));
  EXPECT_TRUE(reply.ReadBoolean("RESULT", false)) << reply.ReadString("MSG", "");
  EXPECT_EQ(reply.ReadInteger("TOTALCOUNT", -1), rows);
  TMemoryStream packet;
  reply.ReadStream("DATA", packet);
  packet.SetPosition(0);
  TKvMemTable orders(nullptr);
  LoadDBFromStream(&orders, packet, true);
  ASSERT_GT(orders.RecordCount(), 0);
  orders.First();
  EXPECT_EQ(orders.FieldByName("OrderNo")->AsInteger(), first);
  EXPECT_TRUE(orders.FindField("CustNo"));
  request.Close();
  app.Close();
}

// A departed user's database connection waits, reset, for the next login,
// which takes it instead of opening one; nothing stays open once the server
// has closed.
TEST_F(MainLoopTest, TabulonHandsADepartedUsersConnectionToTheNextLogin) {
  kvtest::TempDir dir;
  LogLines log;
  TTabulonOptions options = OptionsIn(dir);
  TTabulon app(options, log.Sink());
  app.Open();
  const std::string password = NewPassword(log);
  TSqlConnectionPool& pool = app.Provider()->ConnectionPool();
  EXPECT_EQ(app.Provider()->IdleConnections(), 8u);
  // Logs in, queries, and stays logged in while aWhile runs.
  auto session = [&](const std::function<void()>& aWhile) {
    TClientSockel socket(nullptr);
    TRequest request(nullptr);
    AsAdmin(request, socket, app.Port(), password);
    ASSERT_TRUE(request.Open(true));
    aWhile();
    TmList reply;
    ASSERT_TRUE(SendQuery(request, "select count(*) from orders", reply));
    EXPECT_TRUE(reply.ReadBoolean("RESULT", false)) << reply.ReadString("MSG", "");
    request.Close();
  };
  session([&] { EXPECT_EQ(pool.IdleCount(), 0u); });
  ASSERT_TRUE(kvtest::Eventually([&] { return pool.IdleCount() == 1; }));
  // The second login took the first user's connection.
  session([&] { EXPECT_EQ(pool.IdleCount(), 0u); });
  ASSERT_TRUE(kvtest::Eventually([&] { return pool.IdleCount() == 1; }));
  app.Close();
  EXPECT_EQ(pool.IdleCount(), 0u);
}
