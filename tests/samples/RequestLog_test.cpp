// The request log of the sample database server, as the program writes it:
// failing requests of every kind carry a marked secret in each of their
// values, and the log names the kind, the code and the field that failed,
// never the secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Variant.h"
#include "samples/common/SampleServer.h"
#include "tests/samples/SampleProcess.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::MainLoopTest;

namespace {

// Checks the masking of log messages twice: first the masking function alone on fixed texts, then
// the whole path with a real server process and a real client. In the second test a server runs on
// a copy of the demo database, one logged-in client sends six kinds of failing request in turn,
// and the test waits for the log line of each before it sends the next. The finished output is
// then searched for this marker.
constexpr char kSecret[] = "VZQXSECRET8";

// Connects and logs in on construction, so the server must already listen on aPort. The queries it
// hands out are tied to its request and must be gone before it is.
struct LogClient {
  explicit LogClient(int aPort) {
    request.SetClientEngine(&engine);
    request.ConnectProp()->SetHost("127.0.0.1");
    request.ConnectProp()->SetPort(static_cast<uint32_t>(aPort));
    request.ConnectProp()->SetUserName("guest");
    request.ConnectProp()->SetPassword("guest");
    request.SetWaitCursor(0);
    request.SetTimeOut(20);
    request.Open(true);
  }
  ~LogClient() { request.SetConnected(false); }

  std::unique_ptr<TQueryMan> Query(const std::string& aSql) {
    auto q = std::make_unique<TQueryMan>(nullptr);
    q->SetRequest(&request);
    q->SQL()->SetText(aSql);
    q->SetTableName("Orders");
    q->SetkeyField("OrderNo");
    return q;
  }

  // Declared before the request that is given its address: members are destroyed in reverse order,
  // so the engine outlives the request.
  TClientSockel engine{nullptr};
  TRequest request{nullptr};
};

// The orders with CustNo as text, so that the client may send any text for it.
constexpr char kTextCustNo[] = "select OrderNo, CustNo || '' as CustNo, Status from orders";

// Needs an open query that holds aOrder, and leaves the sending to the caller. A failed
// ASSERT_TRUE returns from this helper alone, so the caller still goes on to send.
void EditSecret(TQueryMan& aOrders, int32_t aOrder) {
  ASSERT_TRUE(aOrders.Locate("OrderNo", Variant(aOrder), {}));
  aOrders.Edit();
  aOrders.FieldByName("CustNo")->SetValue(Variant(kSecret));
  aOrders.FieldByName("Status")->SetValue(Variant(kSecret));
  aOrders.Post();
}

}  // namespace

// The apostrophe in can't opens no quote, a doubled quote stays inside its value, and a value
// whose closing quote is missing is masked to the end of the text.
TEST(RequestLogMask, QuotedValuesAreMaskedNamesStay) {
  struct Case {
    const char* message;
    const char* logged;
  } cases[] = {
      {"'S' is not a valid integer value for field 'CustNo'", "'***' is not a valid integer value for field 'CustNo'"},
      {"invalid input syntax for type integer: \"S\"", "invalid input syntax for type integer: \"***\""},
      {"unrecognized token: \"'S\"", "unrecognized token: \"***\""},
      {"Key (orderno)=(S, 7) already exists.", "Key (orderno)=(***) already exists."},
      {"column \"custno\" of table \"orders\": 'it''s S'", "column \"custno\" of table \"orders\": '***'"},
      {"can't convert 'S", "can't convert '***"},
      {"no quotes at all", "no quotes at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(samples::MaskedMessage(c.message), c.logged) << c.message;
}

TEST_F(MainLoopTest, TabulonLogsFailuresWithoutTheirValues) {
  kvtest::TempDir dir;
  const std::string db = dir.File("demo.db");
  // The requests include updates, so they go to a copy in the temporary folder.
  std::filesystem::copy_file(KAVLON_DEMO_DB, db);
  const std::string aliases = dir.File("aliases.ini");
  std::ofstream(aliases) << "[DBDEMOS]\nDRIVER=SQLITE\nPATH=" << db << "\n";
  kvtest::SampleProcess program(KAVLON_TABULON_EXE, {"--port", "0", "--open-login", "--aliases", aliases});
  const int port = program.Port();
  ASSERT_GT(port, 0) << program.Output();
  // Declared after the program, so the client disconnects before the process is killed.
  LogClient client(port);

  struct Case {
    const char* kind;
    std::function<void()> send;
  };
  const std::string secret = kSecret;
  const std::vector<Case> cases = {
      {"QUERY",
       [&] {
         auto q = client.Query("select * from orders where OrderNo = :n and nope = :s");
         q->Addparams("n", Variant(secret), ptInput);
         q->Addparams("s", Variant(secret), ptInput);
         q->Open();
       }},
      {"EXECSQL",
       [&] {
         // The literal is never closed, so the secret stands in the SQL text itself and a syntax
         // error can quote it back, as in the unrecognized token case above.
         auto q = client.Query("update orders set Status = :s where OrderNo = '" + secret);
         q->Addparams("s", Variant(secret), ptInput);
         q->ExecSQL();
       }},
      {"POSTCHANGES",
       [&] {
         auto q = client.Query(kTextCustNo);
         q->Open();
         EditSecret(*q, 1001);
         q->PostChanges(true);
       }},
      {"APPLYUPDBULK",
       [&] {
         auto q = client.Query(kTextCustNo);
         q->Open();
         EditSecret(*q, 1002);
         client.request.PostChangesBulk(true);
       }},
      {"EXECSQLBULK",
       [&] {
         auto first = client.Query("update orders set Status = :s where OrderNo = :n");
         first->Addparams("s", Variant(secret), ptInput);
         first->Addparams("n", Variant(secret), ptInput);
         auto second = client.Query("insert into nope values (:s)");
         second->Addparams("s", Variant(secret), ptInput);
         client.request.ExecSQLBulk({first.get(), second.get()}, true);
       }},
      {"LOCATE",
       [&] {
         TTableMan t(nullptr);
         t.SetRequest(&client.request);
         t.SetTableName("orders");
         t.LocateServer("nope", Variant(secret), {}, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    kvtest::ErrorOf(c.send);
    // The colons on both sides keep EXECSQL from matching the line of EXECSQLBULK.
    ASSERT_TRUE(program.WaitFor(std::string(": ") + c.kind + ": ")) << program.Output();
  }
  const std::string log = program.Output();
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  // Every kind failed with its code; a field the database names is named.
  for (const Case& c : cases) {
    // The 1 is the first digit of the code, so a line with code 0 does not count.
    const size_t at = log.find(std::string(": ") + c.kind + ": 1");
    EXPECT_NE(at, std::string::npos) << c.kind << "\n" << log;
  }
  const size_t locate = log.find(": LOCATE: ");
  ASSERT_NE(locate, std::string::npos) << log;
  // Cut down to the LOCATE line, because the QUERY and EXECSQLBULK requests also use the name
  // nope.
  EXPECT_NE(log.substr(locate, log.find('\n', locate) - locate).find("'nope'"), std::string::npos) << log;
}
