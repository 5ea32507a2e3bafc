// The request kinds against a scripted server: the items each one writes,
// and what it makes of the reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/FileClient.h"
#include "client/Plugins.h"
#include "client/BridgeOwners.h"
#include "client/MsgQueue.h"
#include "client/Request.h"
#include "core/NamedValueList.h"
#include "platform/classes/StringLists.h"
#include "tests/client/ScriptedServer.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
using kvtest::ScriptedServer;

namespace {

// Tests the condition before looking at the clock, so it is tried at least once, and returns as
// soon as it holds. The condition runs on the calling thread every millisecond or so and must lock
// what it shares with the server.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Keeps the order in which the items were written, so comparing the result also checks that order.
std::vector<std::string> ItemNames(TmList& l) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < l.Count(); ++i) names.push_back(l.ReadName(i));
  return names;
}

// How the server answers: RESULT, ERRCODE (when failing) and extra items.
struct ServerReply {
  bool result = true;
  // Goes out as ERRCODE only when result is false. A default ServerReply is thus a plain success
  // without extra items.
  int32_t errCode = 0;
  std::function<void(TmList&)> fill;
};

// Stands in for a dataset with changes: posting succeeds, and committed tells how often the
// request had it apply its local log.
class FakeDataset : public TDatasetMan {
public:
  using TDatasetMan::TDatasetMan;
  bool PostChanges(bool) override { return true; }
  void ApplyLocalUpdates() override { ++committed; }
  int committed = 0;
};

// Sends the three bytes "req" to a service named "calc", which the plug-in test looks for in the
// request the server saw.
class FakePlugin : public TKvClientPlugin {
public:
  explicit FakePlugin(TComponent* AOwner) : TKvClientPlugin(AOwner) { SetServiceName("calc"); }
  void SaveToStream(TStream& s) override { s.WriteBuffer("req", 3); }
};

// A test sets the next reply with Answer, calls an operation, and then looks at Seen and Requests
// for what went over the wire. The script runs on the server's side, so the reply, the last
// request and the count are shared under mutex_.
class OperationsTest : public kvtest::MainLoopTest {
protected:
  void SetUp() override {
    server_.SetScript([this](TCustomSocket* c, TmList& r) {
      // Logins are accepted before anything is recorded, so they do not count in Requests(), do
      // not show up in Seen() and are answered even when silent_ is set.
      if (r.ReadString("TYPE", "") == "LOGIN") return ScriptedServer::AcceptLogin(c, r);
      ServerReply answer;
      {
        std::lock_guard lock(mutex_);
        seen_.ClearAll();
        // Assign copies from the object into its argument, so the request goes into seen_ here. It
        // is cleared first because it still holds the previous request.
        r.Assign(seen_);
        ++requests_;
        // Works on a copy, so the reply can be sent without the lock while the test prepares the
        // next one.
        answer = reply_;
      }
      // The request has been recorded by now, so a test can see that it arrived although the
      // client gets no answer.
      if (silent_) return;
      // The reply carries the ID of the request, which is how the client matches the two.
      ScriptedServer::Reply(c, r.ReadInteger("ID", 0), answer.result, [&](TmList& l) {
        if (!answer.result) l.WriteInteger("ERRCODE", answer.errCode);
        if (answer.fill) answer.fill(l);
      });
    });
    engine_ = std::make_unique<TClientSockel>(nullptr);
    request_ = std::make_unique<TRequest>(nullptr);
    request_->SetClientEngine(engine_.get());
    request_->ConnectProp()->SetHost("127.0.0.1");
    request_->ConnectProp()->SetPort(static_cast<uint32_t>(server_.Port()));
    request_->ConnectProp()->SetUserName("alice");
    request_->SetWaitCursor(0);
    request_->SetTimeOut(2);
  }
  void TearDown() override {
    // The request uses the engine and has to go first.
    request_.reset();
    engine_.reset();
  }
  // The reply stays in force for all later requests until the next call, including renewals sent
  // from the lock thread.
  void Answer(ServerReply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }
  // A copy of the last request the server saw.
  void Seen(TmList& out) {
    std::lock_guard lock(mutex_);
    out.ClearAll();
    seen_.Assign(out);
  }
  // Logins are left out. Where the client does not wait for a reply, poll this with Eventually, as
  // the request may still be on its way.
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  ScriptedServer server_;
  std::unique_ptr<TClientSockel> engine_;
  std::unique_ptr<TRequest> request_;
  std::mutex mutex_;
  TmList seen_;
  ServerReply reply_;
  int requests_ = 0;
  std::atomic<bool> silent_{false};
};

}  // namespace

// Kind, items written, reply given, result expected.
TEST_F(OperationsTest, EachKindWritesItsItemsAndReadsItsReply) {
  ASSERT_TRUE(request_->Open(true));
  TRequest& r = *request_;
  // One row of the table below: options, reply, the call with its own checks, and then what the
  // server must have seen. requests is the number of requests that run sends; the recorded one is
  // the last of them.
  struct Case {
    const char* name;
    TRequestOptions options;
    ServerReply reply;
    std::function<void()> run;  // calls the operation and checks its result
    const char* type;
    std::vector<std::string> items;      // besides ID and TYPE, in order
    std::function<void(TmList&)> check;  // values of the items
    int requests = 1;
  };
  // Two elements of different types, so a check of the second shows that the array arrived as a
  // whole.
  const Variant data = Variant::ArrayOf({Variant(1), Variant("a")});
  auto replyData = [](TmList& l) { l.WriteArray("DATA", Variant::ArrayOf({Variant(9)})); };
  TkvParams params, results;
  params.Add("P1", Variant(5));
  Variant out;
  TStringList lines;

  // The rows run in this order over one connection and share params, results, out and lines, so a
  // row that depends on the former content of one of these sets it first.
  const std::vector<Case> cases = {
      {"ExecuteBO with parameters and results",
       {},
       {true, 0,
        [](TmList& l) {
          // Written the same way as the client writes PARAMS, so both directions of the parameter
          // format are covered.
          TkvParams res;
          res.Add("R", Variant(7));
          res.AddToTmList("BORESULT", l);
        }},
       [&] {
         EXPECT_TRUE(r.ExecuteBO("bo1", &params, &results));
         ASSERT_NE(results.ParamByName("R"), nullptr);
         EXPECT_EQ(results.ParamByName("R")->Value().AsInteger(), 7);
       },
       "BOEXEC",
       {"BONAME", "PARAMS"},
       [](TmList& l) {
         EXPECT_EQ(l.ReadString("BONAME", ""), "bo1");
         TkvParams sent;
         sent.ReadFromTmList("PARAMS", l);
         ASSERT_NE(sent.ParamByName("P1"), nullptr);
         EXPECT_EQ(sent.ParamByName("P1")->Value().AsInteger(), 5);
       }},
      {"ExecuteBO without parameters, refused",
       {},
       {false, 11101, nullptr},
       [&] {
         // An empty parameter list sends no PARAMS item, so BONAME is the only one expected. KEEP
         // shows that a refused call leaves the caller's results alone.
         TkvParams none, res;
         res.Add("KEEP", Variant(1));
         EXPECT_FALSE(r.ExecuteBO("bo2", &none, &res));
         EXPECT_NE(res.ParamByName("KEEP"), nullptr) << "result parameters untouched on failure";
       },
       "BOEXEC",
       {"BONAME"},
       nullptr},
      {"InTransaction outside a transaction",
       {},
       {false, -1, nullptr},
       [&] { EXPECT_FALSE(r.InTransaction()); },
       "INTRANSACTION",
       {},
       nullptr},
      {"SendMsgToServer",
       {},
       {true, 0,
        [&](TmList& l) {
          // MSGRLT is the verdict of the server's message handler and separate from RESULT, which
          // only says that the request was carried out. The next row leaves it out, and
          // SendCommand returns false although RESULT is true.
          l.WriteBoolean("MSGRLT", true);
          replyData(l);
        }},
       [&] {
         out = Variant();
         EXPECT_TRUE(r.SendMsgToServer("cmd", data, out));
         EXPECT_EQ(out.GetElement(0).AsInteger(), 9);
       },
       "CLIENTMSG",
       {"COMMAND", "DATA"},
       [](TmList& l) {
         EXPECT_EQ(l.ReadString("COMMAND", ""), "cmd");
         EXPECT_EQ(l.ReadArray("DATA", Variant()).GetElement(1).AsString(), "a");
       }},
      {"SendCommand answered MSGRLT False, Null data",
       {},
       {true, 0, nullptr},
       [&] { EXPECT_FALSE(r.SendCommand("c2", Variant::Null())); },
       "CLIENTMSG",
       {"COMMAND"},
       nullptr},
      {"SendShakehand",
       {},
       {true, 0,
        [&](TmList& l) {
          l.WriteBoolean("MSGRLT", true);
          replyData(l);
        }},
       [&] {
         EXPECT_TRUE(r.SendShakehand("hi", data, out));
         EXPECT_EQ(out.GetElement(0).AsInteger(), 9);
       },
       "SHAKHAND",
       {"COMMAND", "DATA"},
       nullptr},
      {"SendMsg with Null data",
       {},
       {true, 0, [](TmList& l) { l.WriteInteger("COUNTER", 2); }},
       [&] {
         // Set to 1 beforehand so that a Null afterwards proves the call wrote it; the reply has
         // no DATA.
         out = Variant(1);
         EXPECT_TRUE(r.SendMsg("m", Variant::Null(), "bob,carol", out));
         EXPECT_TRUE(out.IsNull());
       },
       "BROADCAST",
       {"SENDER", "COMMAND", "USERS"},
       [](TmList& l) {
         // The sender is the user name the request logged in with, not something the caller
         // passes.
         EXPECT_EQ(l.ReadString("SENDER", ""), "alice");
         EXPECT_EQ(l.ReadString("USERS", ""), "bob,carol");
       }},
      {"SendMsgToClient with doBlockClientMsg",
       {doBlockOnRequest, doBlockClientMsg},
       {true, 0, nullptr},
       [&] { EXPECT_TRUE(r.SendMsgToClient("m", data, "")); },
       "BROADCAST",
       {"SENDER", "COMMAND", "USERS", "BLOCK", "DATA"},
       [](TmList& l) { EXPECT_TRUE(l.ReadBoolean("BLOCK", false)); }},
      {"SendWaitMsg",
       {doBlockOnRequest, doBlockClientMsg},
       {true, 0, replyData},
       [&] {
         // The options are those of the row before, but no BLOCK item is expected:
         // doBlockClientMsg adds it to a broadcast and not to this kind.
         EXPECT_TRUE(r.SendWaitMsg("q", data, "bob", out));
         EXPECT_EQ(out.GetElement(0).AsInteger(), 9);
       },
       "WAMSG",
       {"SENDER", "COMMAND", "USERS", "DATA"},
       nullptr},
      {"GetUserList",
       {},
       {true, 0, [](TmList& l) { l.WriteString("DATA", "alice\r\nbob\r\n"); }},
       [&] {
         EXPECT_TRUE(r.GetUserList(lines));
         // The text has a line break after the last name, which must not count as a third line.
         ASSERT_EQ(lines.Count(), 2);
         EXPECT_EQ(lines[1], "bob");
       },
       "USERLIST",
       {},
       nullptr},
      {"UniqueID",
       {},
       {true, 0, [](TmList& l) { l.WriteInt64("DATA", int64_t{1} << 40); }},
       [&] { EXPECT_EQ(r.UniqueID("GEN", 5), int64_t{1} << 40); },
       "UNIQUEID",
       {"FIELD", "IDINC"},
       [](TmList& l) {
         // The reply of 1 << 40 does not fit in 32 bits, so an ID narrowed on its way to the
         // caller would be noticed. In the next row the refusal counts and the 77 sent with it is
         // ignored.
         EXPECT_EQ(l.ReadString("FIELD", ""), "GEN");
         EXPECT_EQ(l.ReadInteger("IDINC", 0), 5);
       }},
      {"UniqueID refused",
       {},
       {false, 11262, [](TmList& l) { l.WriteInt64("DATA", 77); }},
       [&] { EXPECT_EQ(r.UniqueID("", 1), 0); },
       "UNIQUEID",
       {"FIELD", "IDINC"},
       nullptr},
      {"GetGlobalVar of a held variable",
       {},
       {true, 0,
        [](TmList& l) {
          // OK tells whether the variable exists and VAR holds its value. Without OK the value
          // must not touch the caller's variant.
          l.WriteBoolean("OK", true);
          l.WriteArray("VAR", Variant("v"));
        }},
       [&] {
         Variant v;
         EXPECT_TRUE(r.GetGlobalVar("g", v));
         EXPECT_EQ(v.AsString(), "v");
       },
       "GLOBALVAR",
       {"DATA", "FIELD"},
       [](TmList& l) {
         // DATA is the direction: true asks for the value, false in the SetGlobalVar rows stores
         // it.
         EXPECT_TRUE(l.ReadBoolean("DATA", false));
         EXPECT_EQ(l.ReadString("FIELD", ""), "g");
       }},
      {"GetGlobalVar of an unknown one, and its default",
       {},
       {true, 0, [](TmList& l) { l.WriteBoolean("OK", false); }},
       [&] {
         // Starts from 42 so that both outcomes show: GetGlobalVar leaves it, while
         // GetGlobalVarDef puts the default of 7 in. These are two requests, which is why the row
         // ends in 2.
         Variant v(42);
         EXPECT_FALSE(r.GetGlobalVar("nope", v));
         EXPECT_EQ(v.AsInteger(), 42) << "left as it was";
         r.GetGlobalVarDef("nope", Variant(7), v);
         EXPECT_EQ(v.AsInteger(), 7);
       },
       "GLOBALVAR",
       {"DATA", "FIELD"},
       nullptr,
       2},
      {"SetGlobalVar",
       {},
       {true, 0, nullptr},
       [&] { r.SetGlobalVar("g", Variant(3)); },
       "GLOBALVAR",
       {"DATA", "FIELD", "VAR"},
       [](TmList& l) {
         // The value goes in VAR. The next row stores Null, and then VAR is left out.
         EXPECT_FALSE(l.ReadBoolean("DATA", true));
         EXPECT_EQ(l.ReadArray("VAR", Variant()).AsInteger(), 3);
       }},
      {"SetGlobalVar to Null",
       {},
       {true, 0, nullptr},
       [&] { r.SetGlobalVar("g", Variant::Null()); },
       "GLOBALVAR",
       {"DATA", "FIELD"},
       nullptr},
      {"LockServer 0 s",
       {},
       {true, 0, nullptr},
       [&] { EXPECT_TRUE(r.LockServer("L", 0)); },
       "LOCK",
       {"DATA"},
       [](TmList& l) { EXPECT_EQ(l.ReadString("DATA", ""), "L"); }},
      {"LockServer -1 s",
       {},
       {true, 0, nullptr},
       [&] { EXPECT_TRUE(r.LockServer("L", -1)); },
       "LOCK",
       {"DATA", "LOCKTIME"},
       [](TmList& l) { EXPECT_EQ(l.ReadInteger("LOCKTIME", 0), -1); }},
      {"LockServer 2 s, refused by the store",
       {},
       {false, -1, nullptr},
       [&] {
         // Error code -1 means a plain no and must not replace the last error. Times are given in
         // seconds and sent in milliseconds, 2 as 2000, while -1 is sent as it is and 0 is not
         // sent at all. UnlockServer leaves -1 out as well.
         const std::string before = r.LastError();
         EXPECT_FALSE(r.LockServer("L", 2));
         EXPECT_EQ(r.LastError(), before) << "reported silently";
       },
       "LOCK",
       {"DATA", "LOCKTIME"},
       [](TmList& l) { EXPECT_EQ(l.ReadInteger("LOCKTIME", 0), 2000); }},
      {"UnlockServer -1 s",
       {},
       {true, 0, nullptr},
       [&] { EXPECT_TRUE(r.UnlockServer("L", -1)); },
       "UNLOCK",
       {"DATA"},
       nullptr},
      {"UnlockServer 3 s",
       {},
       {true, 0, nullptr},
       [&] { EXPECT_TRUE(r.UnlockServer("L", 3)); },
       "UNLOCK",
       {"DATA", "LOCKTIME"},
       [](TmList& l) { EXPECT_EQ(l.ReadInteger("LOCKTIME", 0), 3000); }},
      {"CheckLockOwner, not the owner",
       {},
       {false, 11330, nullptr},
       [&] { EXPECT_FALSE(r.CheckLockOwner("L")); },
       "CHKLOCK",
       {"DATA"},
       nullptr},
      {"ConnectSession", {}, {true, 0, nullptr}, [&] { EXPECT_TRUE(r.ConnectSession()); }, "CONNDB", {}, nullptr},
      {"DisconnectSession",
       {},
       {true, 0, nullptr},
       [&] { EXPECT_TRUE(r.DisconnectSession()); },
       "DISCONNDB",
       {},
       nullptr},
      {"ServerTime",
       {},
       {true, 0, [](TmList& l) { l.WriteDateTime("DATA", TDateTime(45000.5)); }},
       [&] { EXPECT_DOUBLE_EQ(r.ServerTime().Val, 45000.5); },
       "SVRTIME",
       {},
       nullptr},
      {"ServerTime refused",
       {},
       {false, 99105, [](TmList& l) { l.WriteDateTime("DATA", TDateTime(1.0)); }},
       [&] { EXPECT_DOUBLE_EQ(r.ServerTime().Val, 0.0); },
       "SVRTIME",
       {},
       nullptr},
      {"GetTableNames",
       {},
       {true, 0, [](TmList& l) { l.WriteString("DATA", "orders\r\n"); }},
       [&] {
         // The names from GetUserList are still in the list and would spoil the count.
         lines.Clear();
         r.GetTableNames(lines, true);
         ASSERT_EQ(lines.Count(), 1);
         EXPECT_EQ(lines[0], "orders");
       },
       "TBLNAMES",
       {"SYSTBL"},
       [](TmList& l) { EXPECT_TRUE(l.ReadBoolean("SYSTBL", false)); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without options still need doBlockOnRequest; rows that name it run with exactly what
    // they give.
    r.SetOptions(c.options.Contains(doBlockOnRequest) ? c.options : TRequestOptions{doBlockOnRequest});
    Answer(c.reply);
    const int before = Requests();
    // Each request takes the next number, so the last one sent by the row has the present counter
    // plus the number of requests. For GetGlobalVar with its default that is two further on.
    const int32_t id = r.IDCounter() + c.requests;
    c.run();
    // Too many requests are as wrong as too few. Stopping here also keeps the checks below from
    // reading the request of another row.
    ASSERT_EQ(Requests(), before + c.requests);
    TmList seen;
    Seen(seen);
    // These two open the request, in this order, and the items of the kind follow.
    std::vector<std::string> expected = {"ID", "TYPE"};
    expected.insert(expected.end(), c.items.begin(), c.items.end());
    EXPECT_EQ(ItemNames(seen), expected);
    EXPECT_EQ(seen.ReadString("TYPE", ""), c.type);
    EXPECT_EQ(seen.ReadInteger("ID", 0), id) << "a new id of the request";
    if (c.check) c.check(seen);
  }
}

TEST_F(OperationsTest, TransactionsClearThePostListAndRaiseWhenRefused) {
  ASSERT_TRUE(request_->Open(true));
  TRequest& r = *request_;
  FakeDataset a(nullptr), b(nullptr);

  Answer({true, 0, nullptr});
  // Registers the dataset as having posted changes, which is what Commit later goes through. A new
  // transaction starts with an empty list.
  r.InPostChange(&a);
  EXPECT_TRUE(r.StartTransaction());
  EXPECT_TRUE(r.PostList().empty());

  // A refused commit raises and leaves the local logs uncommitted.
  r.InPostChange(&a);
  r.InPostChange(&b);
  // Registered a second time on purpose: the list must hold two entries afterwards, not three, or
  // a commit would apply the log of a twice.
  r.InPostChange(&a);
  Answer({false, 11213, [](TmList& l) { l.WriteString("MSG", "no"); }});
  // A call that the server refuses, and the text its exception must begin with.
  struct Refusal {
    std::function<bool()> run;
    std::string text;
  };
  for (const Refusal& x : {Refusal{[&] { return r.Commit(); }, "Kavlon: Transaction error (Commit)"},
                           Refusal{[&] { return r.StartTransaction(); }, "Kavlon (StartTransaction)"},
                           Refusal{[&] { return r.RollBack(); }, "Kavlon (Rollback)"}}) {
    SCOPED_TRACE(x.text);
    try {
      x.run();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      // The exception joins the text of the operation and the request's last error with a line
      // break, so the server's own message "no" reaches the caller.
      EXPECT_EQ(std::string(e.what()), x.text + "\r\n" + r.LastError());
      EXPECT_NE(r.LastError().find("ServerError:no"), std::string::npos);
    }
  }
  // None of the three refusals may apply a log or drop the list: the changes are still pending,
  // and the commit below needs them.
  EXPECT_EQ(a.committed + b.committed, 0);
  EXPECT_EQ(r.PostList().size(), 2u);

  // An accepted commit commits every dataset of the post list once, in order.
  Answer({true, 0, nullptr});
  EXPECT_TRUE(r.Commit());
  EXPECT_EQ(a.committed, 1);
  EXPECT_EQ(b.committed, 1);
  EXPECT_TRUE(r.PostList().empty());
  r.InPostChange(&b);
  EXPECT_TRUE(r.RollBack());
  // Rolling back empties the list without applying anything, so the count stays at the 1 from the
  // commit.
  EXPECT_EQ(b.committed, 1);
  EXPECT_TRUE(r.PostList().empty());
}

TEST_F(OperationsTest, PlugInSendsItsDataAndLoadsItsResult) {
  ASSERT_TRUE(request_->Open(true));
  FakePlugin plugin(nullptr);
  // Must be gone after the call: the reply replaces the result list and is not added to it, hence
  // the count of 1.
  plugin.Result()->Add("STALE", Variant(1));
  Answer({true, 0, [](TmList& l) {
            // The result travels as a saved TNamedValueList in DATA, and PLRESULT beside it
            // becomes the return value of ExecPlugIn.
            TNamedValueList items;
            items.Add("SUM", Variant(12));
            TMemoryStream s;
            items.SaveToStream(s);
            l.WriteStream("DATA", &s);
            l.WriteBoolean("PLRESULT", true);
          }});
  EXPECT_TRUE(request_->ExecPlugIn(&plugin, false));
  EXPECT_EQ(plugin.Result()->Count(), 1);
  EXPECT_EQ(plugin.Result()->Read("SUM", Variant()).AsInteger(), 12);
  TmList seen;
  Seen(seen);
  EXPECT_EQ(ItemNames(seen), (std::vector<std::string>{"ID", "TYPE", "SVCNAME", "DATA"}));
  EXPECT_EQ(seen.ReadString("SVCNAME", ""), "calc");
  // Index 3 is DATA, the fourth item in the order checked just above.
  const std::vector<uint8_t> sent = seen.AsBytes(3);
  EXPECT_EQ(std::string(sent.begin(), sent.end()), "req");

  // PLRESULT False with an empty result; no reply needed without waiting.
  Answer({true, 0, [](TmList& l) { l.WriteBoolean("PLRESULT", false); }});
  EXPECT_FALSE(request_->ExecPlugIn(&plugin, false));
  // The reply has no DATA, which means an empty result and not that SUM from the former call
  // stays.
  EXPECT_EQ(plugin.Result()->Count(), 0);
  silent_ = true;
  const int before = Requests();
  const auto start = std::chrono::steady_clock::now();
  // The server is silent now, so a call that waited would be held until its time-out. Returning
  // true within a second shows that it does not wait, and says nothing about the outcome.
  EXPECT_TRUE(request_->ExecPlugIn(&plugin, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The call returns before the server has read the request, so the count is polled.
  EXPECT_TRUE(Eventually([&] { return Requests() == before + 1; }));
}

TEST_F(OperationsTest, NoResultMessagesGoOutWithoutWaiting) {
  silent_ = true;
  // Directly, and through the message queue with doStreaming.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "queued" : "direct");
    TRequestOptions o{doBlockOnRequest, doBlockClientMsg};
    if (streaming) o.Include(doStreaming);
    // Set before opening, because the queue is made or left out when the request opens.
    request_->SetOptions(o);
    ASSERT_TRUE(request_->Open(true));
    EXPECT_EQ(request_->MsgQueue() != nullptr, streaming);
    int before = Requests();
    request_->SendMsgNoResult("m", Variant(5), "bob");
    // An ASSERT, as the checks below would otherwise read an older request.
    ASSERT_TRUE(Eventually([&] { return Requests() == before + 1; }));
    TmList seen;
    Seen(seen);
    EXPECT_EQ(seen.ReadString("TYPE", ""), "BROADCAST");
    EXPECT_TRUE(seen.ReadBoolean("NORESULT", false));
    EXPECT_EQ(seen.ReadString("SENDER", ""), "alice");
    EXPECT_EQ(seen.ReadString("USERS", ""), "bob");
    EXPECT_EQ(seen.ReadArray("DATA", Variant()).AsInteger(), 5);
    EXPECT_EQ(seen.Find("BLOCK"), !streaming) << "a queued broadcast carries no BLOCK";

    before = Requests();
    request_->SendMsgToServerNoResult("s", Variant::Null());
    ASSERT_TRUE(Eventually([&] { return Requests() == before + 1; }));
    Seen(seen);
    EXPECT_EQ(seen.ReadString("TYPE", ""), "CLIENTMSG");
    EXPECT_TRUE(seen.ReadBoolean("NORESULT", false));
    EXPECT_EQ(seen.ReadString("COMMAND", ""), "s");
    // Null data is left out of the request and not sent as an empty item.
    EXPECT_FALSE(seen.Find("DATA"));
    request_->Close();
    // Closing does away with the queue, so the next round can open the same request with other
    // options.
    EXPECT_EQ(request_->MsgQueue(), nullptr);
    EXPECT_EQ(request_->GetQueueCount(), 0);
  }
}

TEST_F(OperationsTest, QueueSendsInOrderAndDropsWhatIsCleared) {
  silent_ = true;
  request_->SetOptions(TRequestOptions{doBlockOnRequest, doStreaming});
  ASSERT_TRUE(request_->Open(true));
  const int before = Requests();
  {
    // While the transport is held, the first message waits to be sent and
    // the others wait in the queue.
    TLock hold(engine_->SendLock());
    for (int i = 0; i < 3; ++i) request_->SendMsgNoResult("m" + std::to_string(i), Variant(i), "");
    ASSERT_TRUE(Eventually([&] { return request_->GetQueueCount() == 2; }));
    // Reaches the waiting messages only. m0 has left the queue and will still be sent once the
    // lock is released at the end of the block.
    request_->ClearQueue();
    EXPECT_EQ(request_->GetQueueCount(), 0);
    request_->SendMsgNoResult("m3", Variant(3), "");
  }
  // These are m0 and m3, the one before and the one after the clearing.
  ASSERT_TRUE(Eventually([&] { return Requests() == before + 2; }));
  // The count could still rise if m1 or m2 had survived, so a little time passes before it is
  // checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Requests(), before + 2);
  TmList seen;
  Seen(seen);
  EXPECT_EQ(seen.ReadString("COMMAND", ""), "m3");
}

// The request's server lock: one LOCK per Enter, renewals from its thread
// while AutoRepeat holds it, and the refusal of a renewal ending them.
TEST_F(OperationsTest, ServerLockEnterRenewAndLeave) {
  ASSERT_TRUE(request_->Open(true));
  TServerLock* lock = request_->ServerLock();
  // Gives the last request as type, name and lock time, such as "LOCK:M:1000". A request without
  // LOCKTIME shows 0.
  auto lastLock = [&] {
    TmList seen;
    Seen(seen);
    return seen.ReadString("TYPE", "") + ":" + seen.ReadString("DATA", "") + ":" +
           std::to_string(seen.ReadInteger("LOCKTIME", 0));
  };

  int before = Requests();
  EXPECT_TRUE(lock->Enter("L"));
  EXPECT_EQ(lastLock(), "LOCK:L:0");
  lock->SetInterval(0);
  // Long enough for renewals to show, given the interval of 0. The waits of this length below
  // serve the same purpose.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Requests(), before + 1) << "no renewal without AutoRepeat";

  lock->SetAutoRepeat(true);
  lock->SetTimeout(-1);
  before = Requests();
  // Without a name, Enter takes the one used last, which is L.
  EXPECT_TRUE(lock->Enter());
  EXPECT_EQ(lastLock(), "LOCK:L:-1");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Requests(), before + 1) << "no renewal of a lock without a time limit";

  lock->SetTimeout(1);
  before = Requests();
  EXPECT_TRUE(lock->Enter("M"));
  // One request is the Enter itself, the other two are renewals. They repeat its name and its
  // time, 1 second sent as 1000.
  ASSERT_TRUE(Eventually([&] { return Requests() >= before + 3; })) << "renewed";
  EXPECT_EQ(lastLock(), "LOCK:M:1000");

  // A closed request skips the renewals. (It is opened again with the
  // renewals stopped: opening replaces the engine's socket, which threads
  // still asking the request whether it is connected must not see.)
  const int gone = server_.disconnects;
  request_->Close();
  // Once the server saw the end, every renewal sent before it has come in.
  ASSERT_TRUE(Eventually([&] { return server_.disconnects > gone; }));
  before = Requests();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Requests(), before);
  // (A renewal caught by the close fails, which ends the renewals.)
  lock->LockThread()->StopLock();
  ASSERT_TRUE(request_->Open(true));
  EXPECT_TRUE(lock->Enter("M"));
  // The script does not count the login, so four requests are the Enter and three renewals, which
  // proves that renewing works on the new connection.
  ASSERT_TRUE(Eventually([&] { return Requests() >= before + 4; })) << "login, lock and renewals";

  // A refused renewal is reported on the lock thread and ends the renewals.
  std::promise<std::string> failed;
  // Set before the server starts to refuse, so the first refusal cannot be missed. A promise takes
  // one value only, which holds because the renewals end with that refusal.
  lock->LockThread()->OnFailLock = [&](TObject*, const std::string& aName) { failed.set_value(aName); };
  Answer(ServerReply{false, 11301, nullptr});
  auto refused = failed.get_future();
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(refused.get(), "M");
  EXPECT_FALSE(lock->LockThread()->Renewing());
  before = Requests();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Requests(), before);
  // The handler refers to the local promise and must not stay behind.
  lock->LockThread()->OnFailLock = nullptr;

  Answer(ServerReply{});
  lock->SetTimeout(10);
  EXPECT_TRUE(lock->Leave());
  // For a timeout of 10, Leave sends 20000 and not the 10000 that Enter would send.
  EXPECT_EQ(lastLock(), "UNLOCK:M:20000");
  // Asks the server each time and does not answer from what the client remembers, as the request
  // seen next shows.
  EXPECT_TRUE(lock->Locked());
  EXPECT_EQ(lastLock(), "CHKLOCK:M:0");

  // Renewing while the request goes: the request waits for the renewal.
  EXPECT_TRUE(lock->Enter("N"));
  std::this_thread::sleep_for(700ms);
}

TEST(ServerLocks, AutoLockFollowsItsRequest) {
  auto request = std::make_unique<TRequest>(nullptr);
  TKvAutoLock auto_(nullptr);
  EXPECT_EQ(auto_.Request(), nullptr);
  // A lock without a request fails quietly with false, where a plug-in without one raises.
  EXPECT_FALSE(auto_.Locker()->Enter("X")) << "no request";
  // Set to true so that the copy further down, which brings false, has something to change.
  auto_.Locker()->SetAutoRepeat(true);
  auto_.SetRequest(request.get());
  EXPECT_EQ(auto_.Request(), request.get());
  // The thread that renews keeps its own pointer to the request, so it has to follow each change
  // of it.
  EXPECT_EQ(auto_.Locker()->LockThread()->Request(), request.get());

  TServerLock values(nullptr);
  values.SetTimeout(7);
  values.SetInterval(3);
  values.SetLockName("K");
  values.SetLockID("id");
  // Copies the settings of values and does not take over the object, which is a local one. The ID
  // is left out, so the two locks do not pass for the same holder.
  auto_.SetLocker(&values);
  EXPECT_EQ(auto_.Locker()->Timeout(), 7);
  EXPECT_EQ(auto_.Locker()->Interval(), 3);
  EXPECT_EQ(auto_.Locker()->LockName(), "K");
  EXPECT_FALSE(auto_.Locker()->AutoRepeat()) << "copied from the other lock";
  EXPECT_EQ(auto_.Locker()->LockID(), "") << "the lock id is not copied";

  // Both pointers must be cleared when the request goes, the one of the component and the one of
  // its thread, or a later renewal would use a destroyed request.
  request.reset();
  EXPECT_EQ(auto_.Request(), nullptr);
  EXPECT_EQ(auto_.Locker()->LockThread()->Request(), nullptr);
}

// The server says how many bytes it sent; the caller's block and the bytes
// that really came bound the copy.
TEST_F(OperationsTest, FileClientReadCopiesNoMoreThanAskedOrSent) {
  ASSERT_TRUE(request_->Open(true));
  std::unique_ptr<TFileClient> file = request_->GetFileClient();
  Answer({true, 0, [](TmList& l) { l.WriteString("FLE_ALIAS", "00010002"); }});
  file->Open("x", fmOpenRead);
  TmList seen;
  Seen(seen);
  EXPECT_EQ(seen.ReadString("COMMAND", ""), "FLE_OPEN");
  // The default of -1 tells a mode of 0 from an item that is not there.
  EXPECT_EQ(seen.ReadInteger("FLE_MODE", -1), 0);
  // The size is captured by value, since the reply runs later on the server's side, when this call
  // has long returned.
  auto reply = [](int32_t aSent) {
    return ServerReply{true, 0, [aSent](TmList& l) {
                         TMemoryStream s;
                         s.WriteBuffer(std::string(static_cast<size_t>(aSent), 'z').data(), aSent);
                         l.WriteStream("DATA", &s);
                         // Claims 4096 bytes whatever was really sent, so a client that went by
                         // this number would copy past its data.
                         l.WriteInteger("FLE_PSIZE", 4096);
                         l.WriteInteger("FLE_POS", 77);
                       }};
  };
  struct Case {
    int32_t sent, count, expected;
  };
  // The result is the smaller of sent and asked: 8 of 20, 16 of 20, and 5 when 16 were asked but 5
  // came.
  for (const Case& c : {Case{20, 8, 8}, Case{20, 16, 16}, Case{5, 16, 5}}) {
    Answer(reply(c.sent));
    std::vector<char> block(static_cast<size_t>(c.count));
    EXPECT_EQ(file->Read(block.data(), c.count), c.expected) << c.sent << " " << c.count;
    // The position is the one the server reports, not one the client adds up from the bytes it
    // read.
    EXPECT_EQ(file->Position(), 77);
  }
  Answer({true, 0, nullptr});
  file->Close();
  Seen(seen);
  EXPECT_EQ(seen.ReadString("COMMAND", ""), "FLE_CLOSE");
  // The alias from the reply to the open stands for the file in later requests, so the close has
  // to send it back unchanged.
  EXPECT_EQ(seen.ReadString("FLE_ALIAS", ""), "00010002");
  const int before = Requests();
  // The alias is gone after the first close, so the second sends nothing.
  file->Close();
  EXPECT_EQ(Requests(), before);
}
