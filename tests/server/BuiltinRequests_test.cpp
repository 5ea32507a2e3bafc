// The built-in request kinds over the fake engine: the login paths, messages
// between users, named locks, business objects, plug-ins, ids, globals, file
// commands and the handshake, each with its failure answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "core/DatasetPacket.h"
#include "core/KvParams.h"
#include "platform/app/Application.h"
#include "platform/rtl/AnsiStrings.h"
#include "server/Broadcast.h"
#include "server/BuiltinRequests.h"
#include "server/BusinessObjects.h"
#include "server/DataProvider.h"
#include "server/FileService.h"
#include "server/LockStore.h"
#include "server/Plugins.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

namespace kv {
namespace {

using Replies = std::vector<std::unique_ptr<TmList>>;
using Fill = std::function<void(TmList&)>;

class FakeProvider : public TKvDataProvider {
public:
  using TKvDataProvider::TKvDataProvider;
  // When false, DoCreateDatabase throws after it has recorded the call, so Created counts failed
  // attempts as well as good ones.
  bool Connects = true;
  std::vector<std::string> Created;
  int Closed = 0;
  void DoCreateDatabase(TkvUser* aUser, const std::string& aDBName, const std::string& aSession) override {
    Created.push_back(aDBName + "|" + aSession);
    if (!Connects) throw Exception("no such alias");
    aUser->Session = std::make_unique<TObject>();
  }
  void ConnectSession(TkvUser*, TObject*, TObject*, TObject*) override {}
  void DisconnectSession(TkvUser*, TObject*, TObject*, TObject*) override { ++Closed; }
};

using kvtest::FakeLocks;

class FakeBO : public TBOManager {
public:
  using TBOManager::TBOManager;
  // A test sets Run before it sends a BOEXEC with this manager installed; calling an empty
  // std::function would throw std::bad_function_call.
  std::function<bool(const std::string&, TkvParams*, TkvParams*, TDataSet*&, bool&)> Run;
  bool Execute(TkvUser*, const std::string& aCall, TkvParams* aParams, TkvParams* aResult, TDataSet*& aDataset,
               bool& AutoFree) override {
    return Run(aCall, aParams, aResult, aDataset, AutoFree);
  }
};

// No RequestKinds is set here, so requests go to the server's own kinds. A test feeds a framed
// list for a connection, and Ask or One hands back the lists captured for it. The provider, lock
// store and object manager below take part only in the tests that install them.
class BuiltinKinds : public kvtest::ServerTest {
protected:
  void SetUp() override { server.Open(); }
  // The users go while the services they point at are still there.
  void TearDown() override { server.Close(); }

  // The lists aUser receives for one request.
  Replies Ask(TkvUser* aUser, const char* aType, const Fill& aFill = {}, int32_t aId = 7) {
    // Drops what earlier requests or other users' messages left, so that the result holds only
    // what arrives for aUser from here on.
    engine.ClearOut(aUser);
    TmList list;
    list.WriteInteger("ID", aId);
    list.WriteString("TYPE", aType);
    if (aFill) aFill(list);
    engine.Feed(aUser, kvtest::Frame(list.SaveToString()));
    return kvtest::Lists(engine.Out(aUser));
  }
  // The one reply of a request (an empty list when there is none).
  std::unique_ptr<TmList> One(TkvUser* aUser, const char* aType, const Fill& aFill = {}, int32_t aId = 7) {
    Replies r = Ask(aUser, aType, aFill, aId);
    EXPECT_EQ(r.size(), 1u) << aType;
    // An ASSERT cannot be used in a function that returns a value, so a missing reply is reported
    // above and an empty list goes back; its reads then give their defaults instead of touching a
    // null pointer.
    return r.empty() ? std::make_unique<TmList>() : std::move(r[0]);
  }
  static void ExpectFailure(TmList& r, int32_t aCode, const std::string& aMsg) {
    // Each default differs from what a refusal should hold, so a missing entry fails the check.
    // The text "(none)" has a second use: a caller that passes it checks that the reply has no
    // MSG.
    EXPECT_FALSE(r.ReadBoolean("RESULT", true));
    EXPECT_EQ(r.ReadInteger("ERRCODE", 12345), aCode);
    EXPECT_EQ(r.ReadString("MSG", "(none)"), aMsg);
  }
  // A LOGIN from a new connection.
  std::shared_ptr<TkvUser> Login(const std::string& aName, std::unique_ptr<TmList>& aReply, const Fill& aFill = {}) {
    // The user comes back whether or not the login was accepted, so that a test can look at a
    // refused connection too; the answer goes out through aReply.
    auto user = engine.Accept();
    aReply = One(user.get(), "LOGIN", [&](TmList& l) {
      l.WriteString("USERNAME", aName);
      l.WriteString("PASSWORD", "pw");
      if (aFill) aFill(l);
    });
    return user;
  }
  FakeProvider provider{nullptr};
  FakeLocks locks{nullptr};
  FakeBO bo{nullptr};

  // Without a login handler, and with open login off, a login is refused, so tests that are about
  // something else install this one first.
  void AcceptAll() {
    server.OnUserLogin = [](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*, bool&,
                            bool& aAccept) { aAccept = true; };
  }
};

// ---- login ---------------------------------------------------------------------

// The login deadline's timer ends once the user logged in, or once the
// connection ended before that: a pending one would hold the user's memory
// until the deadline.
TEST_F(BuiltinKinds, LoginDeadlineTimerEndsAtLoginOrAtTheEnd) {
  AcceptAll();
  for (const bool login : {true, false}) {
    SCOPED_TRACE(login ? "logged in" : "ended first");
    auto user = engine.Accept();
    // A new connection has its deadline timer running before any request arrives; zero stands for
    // no timer.
    const uint32_t timer = user->LoginTimer();
    ASSERT_NE(timer, 0u);
    if (login) {
      auto r = One(user.get(), "LOGIN", [](TmList& l) { l.WriteString("USERNAME", "ann"); });
      ASSERT_TRUE(r->ReadBoolean("RESULT", false));
    } else {
      user->Disconnect();
      engine.DropConnections();
    }
    EXPECT_EQ(user->LoginTimer(), 0u);
    EXPECT_FALSE(Application().KillTimer(timer));  // no longer known to the main loop
  }
}

TEST_F(BuiltinKinds, LoginThroughTheHandler) {
  std::string seenName, seenPassword;
  Variant seenClient;
  server.ConnectProp()->SetBanner("Welcome");
  server.OnUserLogin = [&](TObject* Sender, TkvUser*, const std::string& aName, const std::string& aPassword,
                           TkvParams* aClient, TkvParams* aReply, bool&, bool& aAccept) {
    EXPECT_EQ(Sender, &server);
    seenName = aName;
    seenPassword = aPassword;
    // The client's parameters travel in the DATA entry of the request, and the handler's own go
    // back in the DATA entry of the reply: K with 5 comes in here, TOKEN goes out.
    seenClient = aClient->GetValues("K", Variant::Null());
    aReply->Add("TOKEN", Variant(std::string("t-1")));
    aAccept = true;
  };
  std::unique_ptr<TmList> r;
  auto user = Login("ann", r, [](TmList& l) {
    l.WriteString("GROUP", "ops");
    l.WriteString("DATABASENAME", "DBDEMOS");
    l.WriteString("APPNAME", "app");
    l.WriteString("LOCKID", "L9");
    l.WriteString("PARAMS", "A=1\r\nB=2");
    TkvParams client;
    client.Add("K", Variant(int32_t(5)));
    client.AddToTmList("DATA", l);
  });
  EXPECT_EQ(seenName, "ann");
  EXPECT_EQ(seenPassword, "pw");
  EXPECT_EQ(seenClient.AsInteger(), 5);

  EXPECT_EQ(r->ReadInteger("ID", 0), 7);
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_EQ(r->ReadString("BANNER", ""), "Welcome");
  EXPECT_EQ(r->ReadString("DATEFORMAT", ""), "yyyy-mm-dd");
  EXPECT_EQ(r->ReadString("LOCALADDR", ""), "127.0.0.1");
  // The user id is unsigned but travels as a signed 32-bit entry, so it is cast back before the
  // comparison; an id above 2147483647 would read as negative.
  EXPECT_EQ(static_cast<uint32_t>(r->ReadInteger("HASH", 0)), user->Id());
  TkvParams back;
  back.ReadFromTmList("DATA", *r);
  EXPECT_EQ(back.GetValues("TOKEN", Variant::Null()).AsString(), "t-1");

  EXPECT_TRUE(user->Loggedin());
  EXPECT_TRUE(user->Listed());
  EXPECT_EQ(user->UserInfo().Group, "ops");
  EXPECT_EQ(user->DatabaseName, "DBDEMOS");
  EXPECT_EQ(user->AppName, "app");
  EXPECT_EQ(user->LockID, "L9");
  // The two lines were sent without a final line break and come back with one after each, since
  // Text ends the last line too.
  EXPECT_EQ(user->Params().Text(), "A=1\r\nB=2\r\n");
  EXPECT_FALSE(engine.Closed(user.get()));
  // The reply list is empty again once the reply has gone out, so the next request does not start
  // with entries of this one.
  EXPECT_EQ(user->ReplyList()->Count(), 0);
}

TEST_F(BuiltinKinds, ReplyWithoutHandlerParametersHasNoData) {
  AcceptAll();
  std::unique_ptr<TmList> r;
  Login("ann", r);
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  // DATA is written only when the handler added parameters, so a client has to treat the entry as
  // optional.
  EXPECT_FALSE(r->Find("DATA"));
}

TEST_F(BuiltinKinds, RefusedLogins) {
  const std::string refused = "Can not connect to server. Check username and password";
  struct Case {
    const char* what;
    std::function<void()> setUp;
  } cases[] = {
      {"no handler", [] {}},
      {"handler refuses",
       [&] {
         server.OnUserLogin = [](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*,
                                 bool&, bool& aAccept) { aAccept = false; };
       }},
      {"application name differs in case",
       [&] {
         AcceptAll();
         // The login sends "app" against this "App". The comparison minds case, so the login is
         // refused although the handler accepts it.
         server.ConnectProp()->SetAppName("App");
       }},
      {"after-connect refuses",
       [&] {
         AcceptAll();
         // This event comes after the login handler has accepted, so the case checks that a yes
         // from the first handler is not final.
         server.OnAfterConnect = [](TObject*, TkvUser*, bool& aAccept, bool&) { aAccept = false; };
       }},
  };
  // The cases share one server, so the hooks and the application name are put back before each;
  // otherwise the handler of one case would decide the next.
  for (Case& c : cases) {
    server.OnUserLogin = nullptr;
    server.OnAfterConnect = nullptr;
    server.ConnectProp()->SetAppName("");
    c.setUp();
    std::unique_ptr<TmList> r;
    auto user = Login("ann", r, [](TmList& l) { l.WriteString("APPNAME", "app"); });
    // The four causes give the same code and text, so the reply does not tell the client which one
    // it was.
    ExpectFailure(*r, 11420, refused);
    EXPECT_FALSE(user->Loggedin()) << c.what;
    EXPECT_TRUE(engine.Closed(user.get())) << c.what;
    EXPECT_EQ(server.UserCount(), 0) << c.what;
  }
}

TEST_F(BuiltinKinds, OpenLoginAndMatchingAppNameAccept) {
  // Open login accepts without a login handler; the "no handler" case above shows that the same
  // login is refused when this is off.
  server.ConnectProp()->SetOpenLogin(true);
  server.ConnectProp()->SetAppName("app");
  std::unique_ptr<TmList> r;
  auto user = Login("ann", r, [](TmList& l) { l.WriteString("APPNAME", "app"); });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_TRUE(user->Loggedin());
  EXPECT_EQ(server.UserCount(), 1);
}

TEST_F(BuiltinKinds, SilentAfterConnectAnswersThenDrops) {
  AcceptAll();
  // Silent is not a refusal: the client gets an ordinary good reply with banner and id, but the
  // user is neither logged in nor listed and the connection is closed.
  server.OnAfterConnect = [](TObject*, TkvUser*, bool&, bool& aSilent) { aSilent = true; };
  std::unique_ptr<TmList> r;
  auto user = Login("ann", r);
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_TRUE(r->Find("BANNER"));
  EXPECT_EQ(static_cast<uint32_t>(r->ReadInteger("HASH", 0)), user->Id());
  EXPECT_FALSE(user->Loggedin());
  EXPECT_TRUE(engine.Closed(user.get()));
  EXPECT_EQ(server.UserCount(), 0);
}

TEST_F(BuiltinKinds, RepeatedLogin) {
  bool accept = true;
  // The flag is captured by reference, so the same handler turns the last login down once accept
  // is set to false.
  server.OnUserLogin = [&](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*, bool&,
                           bool& aAccept) { aAccept = accept; };
  std::unique_ptr<TmList> r;
  auto user = Login("ann", r);
  auto again = One(
      user.get(), "LOGIN", [](TmList& l) { l.WriteString("USERNAME", "ann"); }, 8);
  EXPECT_TRUE(again->ReadBoolean("RESULT", false));
  EXPECT_EQ(again->ReadInteger("ID", 0), 8);
  EXPECT_EQ(server.UserCount(), 1);  // listed once
  One(
      user.get(), "LOGIN", [](TmList& l) { l.WriteBoolean("MAINLINK", false); }, 10);
  EXPECT_FALSE(user->SubLink());  // a listed main link stays one, and so is unlisted at its end

  // A refused second login does not leave the connection under the new name.
  accept = false;
  auto refused = One(
      user.get(), "LOGIN", [](TmList& l) { l.WriteString("USERNAME", "root"); }, 9);
  ExpectFailure(*refused, 11420, "Can not connect to server. Check username and password");
  EXPECT_FALSE(user->Loggedin());
  EXPECT_TRUE(engine.Closed(user.get()));
  // A refused second login also ends the session ann already had: the connection is closed and
  // unlisted instead of going on under the earlier name.
  EXPECT_EQ(server.UserCount(), 0);
  EXPECT_EQ(server.FindUser("root", nullptr), nullptr);
}

TEST_F(BuiltinKinds, RepeatedLoginRenamesSafelyWhileOthersLookTheUserUp) {
  // Other users' requests read a listed user's name on their own threads
  // (relays, user lists, wait messages) while that user logs in again under
  // another name; the thread sanitizer sees any unguarded access.
  AcceptAll();
  std::unique_ptr<TmList> r;
  auto alice = Login("alice", r);
  auto bob = Login("bob", r);
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    for (int i = 0; i < 200; ++i) {
      // Odd rounds give short names such as "bob1", even ones a long name, so the length changes
      // each time and an unguarded reader would meet a string that is being rebuilt.
      const std::string name = (i % 2 ? "bob" : "robert-with-a-long-name-") + std::to_string(i);
      // Each of the two threads asks only for its own user, since Ask clears and reads that user's
      // captured output.
      Ask(bob.get(), "LOGIN", [&](TmList& l) { l.WriteString("USERNAME", name); });
    }
    stop = true;
  });
  int rounds = 0;
  do {
    // These are the names the renamer uses in its rounds 1 and 2, so the relay can find bob while
    // his name is changing; whether it does in a given round is left open.
    Ask(alice.get(), "BROADCAST", [](TmList& l) { l.WriteString("USERS", "bob1,robert-with-a-long-name-2"); });
    Ask(alice.get(), "USERLIST");
    ++rounds;
  } while (!stop.load());
  renamer.join();
  EXPECT_GT(rounds, 0);
  EXPECT_TRUE(bob->Loggedin());
  // Two hundred renames leave bob listed once: the count is two users, not one entry per name.
  EXPECT_EQ(server.UserCount(), 2);
}

TEST_F(BuiltinKinds, MaxUsers) {
  AcceptAll();
  server.ConnectProp()->SetMaxUsers(3);
  std::unique_ptr<TmList> r;
  Login("u1", r);
  Login("u2", r);
  // A sub-link is never listed and so never counted.
  auto sub = Login("sub", r, [](TmList& l) { l.WriteBoolean("MAINLINK", false); });
  EXPECT_TRUE(sub->Loggedin());
  EXPECT_TRUE(sub->SubLink());
  EXPECT_EQ(server.UserCount(), 2);
  Login("u3", r);
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_EQ(server.UserCount(), 3);

  auto fourth = Login("u4", r);
  const std::string full = WideToAnsi(u"최대사용자한도가 초과되었습니다.", "CP949");
  // Both conversions give the same bytes, which shows that the ANSI text in this run is CP949; the
  // reply carries the message in that encoding.
  EXPECT_EQ(full, Utf8ToAnsi("최대사용자한도가 초과되었습니다."));
  ExpectFailure(*r, 11410, full);
  EXPECT_TRUE(engine.Closed(fourth.get()));
  EXPECT_EQ(server.UserCount(), 3);

  server.ConnectProp()->SetMaxUsers(0);  // no limit
  Login("u5", r);
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  // u1, u2, u3 and u5 make 4; u4 was turned away and the sub-link does not count.
  EXPECT_EQ(server.UserCount(), 4);
}

TEST_F(BuiltinKinds, UserLimitIsCheckedAgainWhenListing) {
  // Another login completes while this one runs its handler: the limit it
  // passed at the start is full by the time it would be listed.
  server.ConnectProp()->SetMaxUsers(2);
  LoggedIn("ann");
  bool raced = false;
  server.OnUserLogin = [&](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*, bool&,
                           bool& aAccept) {
    // ann holds one of the two places, so cat passes the check at the start with 1 of 2. bob then
    // takes the second place inside cat's handler, and cat meets 2 of 2 when it is to be listed.
    if (!raced) LoggedIn("bob");
    raced = true;
    aAccept = true;
  };
  std::unique_ptr<TmList> r;
  auto user = Login("cat", r);
  ExpectFailure(*r, 11410, Utf8ToAnsi("최대사용자한도가 초과되었습니다."));
  EXPECT_FALSE(user->Loggedin());
  EXPECT_EQ(server.UserCount(), 2);
}

// Runs a hook once when the server hands a newly listed user its channel.
class HookedChannels : public TkvMsgEx {
public:
  bool Add(TkvUser* aUser, const std::string& aName, TkvMsgExItem*& aItem) override {
    // std::exchange empties OnAdd before the hook runs. The hook logs another user in, which comes
    // through here again and would otherwise start the hook once more.
    if (auto hook = std::exchange(OnAdd, nullptr)) hook();
    return TkvMsgEx::Add(aUser, aName, aItem);
  }
  std::function<void()> OnAdd;
};

TEST_F(BuiltinKinds, ALoginJustListedCountsOnceTowardsTheLimit) {
  // Between its listing and its end a login is both listed and passed the
  // limit check; another login meanwhile must count it once.
  server.Close();
  server.SetOptions({soExtendedMsg});
  auto channels = std::make_unique<HookedChannels>();
  // The server takes ownership of the registry below, so the plain pointer is taken before the
  // move; it stays good as long as the server keeps this registry.
  HookedChannels* hooked = channels.get();
  server.SetMsgEx(std::move(channels));
  server.Open();
  AcceptAll();
  server.ConnectProp()->SetMaxUsers(2);
  std::unique_ptr<TmList> second;
  // bob logs in while ann is listed but her login has not ended. Counted once, ann is 1 of 2 and
  // bob fits; counted both as listed and as under way, she would fill the limit alone.
  hooked->OnAdd = [&] { Login("bob", second); };
  std::unique_ptr<TmList> first;
  Login("ann", first);
  EXPECT_TRUE(first->ReadBoolean("RESULT", false));
  // Only the hook sets this reply, so a null here means that the channel step did not run, and the
  // next check would read through the null pointer.
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ReadBoolean("RESULT", false)) << second->ReadString("MSG", "");
  EXPECT_EQ(server.UserCount(), 2);
}

TEST_F(BuiltinKinds, ConcurrentLoginsNeverPassTheLimit) {
  server.ConnectProp()->SetMaxUsers(5);
  server.OnUserLogin = [](TObject*, TkvUser*, const std::string&, const std::string&, TkvParams*, TkvParams*, bool&,
                          bool& aAccept) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // all pass the first check together
    aAccept = true;
  };
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own reply and, through Login, its own connection. What the threads
      // share is the server, the engine and the counter, which is atomic for that reason.
      std::unique_ptr<TmList> r;
      Login("u" + std::to_string(i), r);
      if (r->ReadBoolean("RESULT", false)) ++accepted;
    });
  for (auto& t : threads) t.join();
  // Exactly five is expected: more would mean that logins passed the limit together, fewer that
  // one was refused while a place was free.
  EXPECT_EQ(accepted.load(), 5);
  EXPECT_EQ(server.UserCount(), 5);
}

TEST_F(BuiltinKinds, DatabasePreparedAtLogin) {
  server.DBProp()->SetDataprovider(&provider);
  server.DBProp()->SetUseDB(true);
  server.ConnectProp()->SetOpenLogin(true);
  // The entry maps an alias to a database: the client sends DBDEMOS, and the provider is asked for
  // demo.db, as the check of Created shows.
  provider.Databases().Add("DBDEMOS=demo.db");
  std::unique_ptr<TmList> r;
  auto user = Login("ann", r, [](TmList& l) { l.WriteString("DATABASENAME", "DBDEMOS"); });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  ASSERT_EQ(provider.Created.size(), 1u);
  EXPECT_EQ(provider.Created[0], "demo.db|" + user->SessionName);
  EXPECT_EQ(user->SessionName.substr(0, 6), "KV0001");

  // The client's USEDB False counts only where a login handler decides.
  Login("bob", r, [](TmList& l) { l.WriteBoolean("USEDB", false); });
  // bob's False was ignored, because under open login no handler had a say, so a second database
  // was made.
  EXPECT_EQ(provider.Created.size(), 2u);
  // From here on a handler accepts the logins, so cat's False holds: the count stays at 2 and the
  // option is off for that user.
  AcceptAll();
  auto cat = Login("cat", r, [](TmList& l) { l.WriteBoolean("USEDB", false); });
  EXPECT_EQ(provider.Created.size(), 2u);
  EXPECT_TRUE(cat->Loggedin());
  EXPECT_FALSE(cat->Options()->Has(nusUseDB));

  std::string reported;
  // The event gets the bare text of the exception, while the client's reply has the same text
  // behind a fixed prefix.
  provider.OnDatabaseConnectError = [&](TObject*, TObject*, const std::string& aMsg) { reported = aMsg; };
  provider.Connects = false;
  auto failed = Login("dan", r);
  ExpectFailure(*r, 11202, "Database Connection Error -no such alias");
  EXPECT_EQ(reported, "no such alias");
  EXPECT_FALSE(failed->Loggedin());
  EXPECT_TRUE(engine.Closed(failed.get()));
  // The provider is a member of this fixture and is destroyed before the server of the base class,
  // so the server's pointer to it is taken back.
  server.DBProp()->SetDataprovider(nullptr);
}

TEST_F(BuiltinKinds, DatabaseWantedWithoutProviderIsAnswered) {
  server.DBProp()->SetUseDB(true);
  server.ConnectProp()->SetOpenLogin(true);
  std::unique_ptr<TmList> r;
  auto user = Login("ann", r);
  // With no provider there is no error text to add, so the message ends at the dash.
  ExpectFailure(*r, 11202, "Database Connection Error -");
  EXPECT_TRUE(engine.Closed(user.get()));
}

// ---- messages between users ------------------------------------------------------

TEST_F(BuiltinKinds, WaitMessageAndItsAnswer) {
  auto ann = LoggedIn("ann");
  auto bob = LoggedIn("bob");
  auto cat = LoggedIn("cat");
  // ann asks bob under her request ID 31; the server names the sender.
  Replies toAnn = Ask(
      ann.get(), "WAMSG",
      [](TmList& l) {
        l.WriteString("USERS", "bob");
        l.WriteString("SENDER", "mallory");
        l.WriteString("COMMAND", "q?");
      },
      31);
  // ann gets no reply yet: her request stays open until bob's WARMSG comes in under the same ID.
  EXPECT_TRUE(toAnn.empty());
  Replies atBob = kvtest::Lists(engine.Out(bob.get()));
  ASSERT_EQ(atBob.size(), 1u);
  EXPECT_EQ(atBob[0]->ReadString("TYPE", ""), "WAMSG");
  // The message keeps the asker's request ID, unlike a relayed BROADCAST with its 0, because bob
  // has to send it back for the answer to be matched.
  EXPECT_EQ(atBob[0]->ReadInteger("ID", 0), 31);
  EXPECT_EQ(atBob[0]->ReadString("SENDER", ""), "ann");
  EXPECT_EQ(atBob[0]->ReadString("COMMAND", ""), "q?");

  auto answer = [&](TkvUser* from, int32_t id) {
    engine.ClearOut(ann.get());
    Replies back = Ask(
        from, "WARMSG",
        [](TmList& l) {
          l.WriteString("USERS", "ann");
          l.WriteString("DATA", "yes");
        },
        id);
    EXPECT_TRUE(back.empty());  // nothing goes back to who answers
    return kvtest::Lists(engine.Out(ann.get()));
  };
  EXPECT_TRUE(answer(cat.get(), 31).empty());  // cat was not asked
  EXPECT_TRUE(answer(bob.get(), 30).empty());  // not the ID ann waits under
  // Only an answer from the user who was asked, under the ID that is awaited, gets through. The
  // two wrong tries before must not use up the wait, or this right one would be dropped as well.
  Replies got = answer(bob.get(), 31);
  ASSERT_EQ(got.size(), 1u);
  // ann receives an ordinary reply to her request 31. bob's message held no RESULT and no SENDER;
  // both are put there on the way.
  EXPECT_TRUE(got[0]->ReadBoolean("RESULT", false));
  EXPECT_EQ(got[0]->ReadInteger("ID", 0), 31);
  EXPECT_EQ(got[0]->ReadString("DATA", ""), "yes");
  EXPECT_EQ(got[0]->ReadString("SENDER", ""), "bob");
  EXPECT_TRUE(answer(bob.get(), 31).empty());  // answered once

  // An answer after the asker moved on to another request is dropped.
  Ask(
      ann.get(), "WAMSG", [](TmList& l) { l.WriteString("USERS", "bob"); }, 40);
  // The request under ID 41 ends the wait under 40, so bob's late answer no longer finds a request
  // it belongs to.
  Ask(ann.get(), "SVRTIME", {}, 41);
  EXPECT_TRUE(answer(bob.get(), 40).empty());
}

TEST_F(BuiltinKinds, WaitMessageRefusals) {
  auto ann = LoggedIn("ann");
  // The name has to match a logged-in user. An empty one is refused here, while in a BROADCAST it
  // stands for every other user.
  for (const char* name : {"", "nobody"}) {
    auto r = One(ann.get(), "WAMSG", [&](TmList& l) { l.WriteString("USERS", name); });
    ExpectFailure(*r, 0, "Invalid username");
  }
  LoggedIn("bob");
  // bob is logged in, so the refusal can come only from this flag, which BROADCAST heeds as well.
  ann->MayMessage = false;
  ExpectFailure(*One(ann.get(), "WAMSG", [](TmList& l) { l.WriteString("USERS", "bob"); }), 99106,
                "Client message is not allowed");
  ExpectFailure(*One(ann.get(), "BROADCAST"), 99106, "Client message is not allowed");
}

// Sends nothing. It records the SENDER it finds in the list, which shows what the request kind had
// put there before it handed the list on.
class FakeBroadcast : public TkvBroadcast {
public:
  explicit FakeBroadcast(std::vector<std::string>* aSenders) : senders_(aSenders) {}
  void Init(TObject*) override {}
  void Clear() override {}
  void BroadcastMsg(TObject*, const std::string&, const Variant&, TList*, bool) override {}
  void BroadcastGroupMsg(TObject*, const std::string&, const Variant&, TList*, bool) override {}
  void ExecuteUserMsg(TkvUser*, TmList* aList) override { senders_->push_back(aList->ReadString("SENDER", "")); }

private:
  std::vector<std::string>* senders_;
};

TEST_F(BuiltinKinds, BroadcastGoesThroughTheUsersBroadcaster) {
  auto plain = LoggedIn("ann");  // made before any broadcaster exists
  // Without a broadcaster the request still succeeds, with a count of 0; with NORESULT, as below,
  // it stays silent.
  auto r = One(plain.get(), "BROADCAST");
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_EQ(r->ReadInteger("COUNTER", -1), 0);
  EXPECT_TRUE(Ask(plain.get(), "BROADCAST", [](TmList& l) { l.WriteBoolean("NORESULT", true); }).empty());

  std::vector<std::string> senders;
  // The factory is set after ann's login and before bob's, so it is bob whose broadcaster comes
  // from it.
  server.UserBroadcastFactory = [&](TkvUser*) { return std::make_unique<FakeBroadcast>(&senders); };
  auto bob = LoggedIn("bob");
  Ask(bob.get(), "BROADCAST", [](TmList& l) { l.WriteString("SENDER", "mallory"); });
  EXPECT_EQ(senders, std::vector<std::string>{"bob"});
}

TEST_F(BuiltinKinds, UserList) {
  LoggedIn("ann");
  LoggedIn("bob");
  auto r = One(LoggedIn("cat").get(), "USERLIST");
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  // The names come in login order with the asker among them, each followed by a line break, the
  // last one too.
  EXPECT_EQ(r->ReadString("DATA", ""), "ann\r\nbob\r\ncat\r\n");
}

TEST_F(BuiltinKinds, ClientMessage) {
  std::vector<std::string> commands;
  server.OnClientMsg = [&](TObject*, TkvUser*, const std::string& aCmd, const Variant& aParams, Variant& aResult,
                           bool& bResult) {
    commands.push_back(aCmd);
    // A request without DATA gives the handler a Null value. The result is then left Null, which
    // the second request below relies on.
    if (!aParams.IsNull()) aResult = Variant(aParams.AsInteger() * 2);
    bResult = true;
  };
  auto ann = LoggedIn("ann");
  auto r = One(ann.get(), "CLIENTMSG", [](TmList& l) {
    l.WriteString("COMMAND", "double");
    l.WriteArray("DATA", Variant(int32_t(21)));
  });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  // RESULT says that the request was served; MSGRLT passes on the verdict the handler set in
  // bResult.
  EXPECT_TRUE(r->ReadBoolean("MSGRLT", false));
  EXPECT_EQ(r->ReadArray("DATA", Variant::Null()).AsInteger(), 42);

  r = One(ann.get(), "CLIENTMSG", [](TmList& l) { l.WriteString("COMMAND", "nothing"); });
  EXPECT_FALSE(r->Find("DATA"));  // a Null result is not sent

  EXPECT_TRUE(Ask(ann.get(), "CLIENTMSG", [](TmList& l) { l.WriteBoolean("NORESULT", true); }).empty());
  EXPECT_TRUE(ann->NoResult);
  // The third command is the NORESULT one: the handler ran although nothing was sent back.
  EXPECT_EQ(commands.size(), 3u);

  server.OnClientMsg = nullptr;
  auto bob = LoggedIn("bob");
  r = One(bob.get(), "CLIENTMSG", [](TmList& l) { l.WriteString("COMMAND", "x"); });
  // Without a handler the request still counts as served, and only the MSGRLT of False tells the
  // client that the message was not taken up.
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_FALSE(r->ReadBoolean("MSGRLT", true));
  EXPECT_FALSE(bob->NoResult);
}

TEST_F(BuiltinKinds, HandshakeBeforeLoginUsesTheServersHandler) {
  server.Close();
  server.SetOptions({soAllowShakeHand});
  server.Open();
  server.OnShakeHand = [](TObject*, TkvUser*, const std::string& aCmd, const Variant&, Variant& aResult,
                          bool& bResult) {
    aResult = Variant(std::string("hello " + aCmd));
    bResult = true;
  };
  // This connection does not log in. With the option on, its SHAKHAND is answered all the same and
  // the connection stays open.
  auto user = engine.Accept();
  auto r = One(user.get(), "SHAKHAND", [](TmList& l) { l.WriteString("COMMAND", "v1"); });
  EXPECT_TRUE(r->ReadBoolean("MSGRLT", false));
  EXPECT_EQ(r->ReadArray("DATA", Variant::Null()).AsString(), "hello v1");
  EXPECT_FALSE(engine.Closed(user.get()));
  EXPECT_FALSE(user->Loggedin());
}

// ---- named locks -------------------------------------------------------------------

TEST_F(BuiltinKinds, LockRequestsWithoutStoreOrName) {
  auto ann = LoggedIn("ann");
  auto data = [](const char* name) { return [name](TmList& l) { l.WriteString("DATA", name); }; };
  ExpectFailure(*One(ann.get(), "LOCK", data("x")), 11310, "Invalid locker");
  ExpectFailure(*One(ann.get(), "UNLOCK", data("x")), 11310, "Invalid locker");
  ExpectFailure(*One(ann.get(), "CHKLOCK", data("x")), 11310, "No locker assigned to server");
  // CHKLOCK looks at the name before it looks for a store: with neither of them there, the answer
  // is 11320 for the name and not 11310.
  ExpectFailure(*One(ann.get(), "CHKLOCK", data("")), 11320, "Invalid lockname");
  server.LockProp()->SetLocker(&locks);
  ExpectFailure(*One(ann.get(), "LOCK", data("")), 11320, "Invalid Lock Name");
  ExpectFailure(*One(ann.get(), "UNLOCK", data("")), 11320, "Invalid Lock Name");
  ExpectFailure(*One(ann.get(), "CHKLOCK", data("")), 11320, "Invalid lockname");
  // The empty name is refused before the store is asked, so no call has been recorded.
  EXPECT_TRUE(locks.Calls.empty());
  server.LockProp()->SetLocker(nullptr);
}

TEST_F(BuiltinKinds, LockOwnersAndAnswers) {
  // The store's 500 applies to a LOCK without LOCKTIME; the second LOCK below brings 20, which
  // replaces it for that call.
  locks.SetLockTimeOut(500);
  server.LockProp()->SetLocker(&locks);
  server.ConnectProp()->SetOpenLogin(true);
  std::unique_ptr<TmList> r;
  auto ann = Login("ann", r);
  // The owner is the user id, the same value the login sent as HASH.
  const std::string id = std::to_string(r->ReadInteger("HASH", 0));
  EXPECT_EQ(id, std::to_string(ann->Id()));

  r = One(ann.get(), "LOCK", [](TmList& l) { l.WriteString("DATA", "res"); });
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_FALSE(r->Find("ERRCODE"));
  One(ann.get(), "LOCK", [](TmList& l) {
    l.WriteString("DATA", "res");
    l.WriteInteger("LOCKTIME", 20);
  });
  One(ann.get(), "UNLOCK", [](TmList& l) { l.WriteString("DATA", "res"); });
  // An entry reads as operation, lock name and owner, with the time limit added for L. CHKLOCK is
  // recorded further down as C.
  EXPECT_EQ(locks.Calls, (std::vector<std::string>{"L res " + id + " 500", "L res " + id + " 20", "U res " + id}));

  locks.Answer = false;
  locks.Calls.clear();
  // ExpectFailure reads ERRCODE with a different default, so the -1 is really in the reply;
  // "(none)" shows that no text comes with it.
  ExpectFailure(*One(ann.get(), "LOCK", [](TmList& l) { l.WriteString("DATA", "res"); }), -1, "(none)");
  ExpectFailure(*One(ann.get(), "UNLOCK", [](TmList& l) { l.WriteString("DATA", "res"); }), -1, "(none)");
  ExpectFailure(*One(ann.get(), "CHKLOCK", [](TmList& l) { l.WriteString("DATA", "res"); }), 11330, "(none)");

  // The login's LOCKID, then the user name, then OnGetLockName (not asked by
  // CHKLOCK); names and owners are cut to 255 characters.
  locks.Calls.clear();
  ann->LockID = "shared";
  One(ann.get(), "LOCK", [](TmList& l) { l.WriteString("DATA", "a"); });
  // From here the owner is the user name, which goes before the LockID set above: the store sees
  // "L b ann 500", not "L b shared 500".
  server.LockProp()->SetLockByUserName(true);
  One(ann.get(), "LOCK", [](TmList& l) { l.WriteString("DATA", "b"); });
  server.OnGetLockName = [](TObject*, TkvUser*, std::string& aOwner, std::string& aName) {
    aOwner = "o-" + aOwner;
    aName = "n-" + aName;
  };
  One(ann.get(), "UNLOCK", [](TmList& l) { l.WriteString("DATA", "c"); });
  One(ann.get(), "CHKLOCK", [](TmList& l) { l.WriteString("DATA", "d"); });
  const std::string longName(300, 'x');
  server.OnGetLockName = nullptr;
  One(ann.get(), "LOCK", [&](TmList& l) { l.WriteString("DATA", longName); });
  EXPECT_EQ(locks.Calls, (std::vector<std::string>{"L a shared 500", "L b ann 500", "U n-c o-ann", "C d ann",
                                                   "L " + longName.substr(0, 255) + " ann 500"}));
  server.LockProp()->SetLocker(nullptr);
}

TEST_F(BuiltinKinds, LockStoreChosenPerUser) {
  // No store is set on the server in this test; the event supplies one for the user, and the
  // static helpers below find it the same way as the requests.
  server.OnSelectLocker = [&](TObject*, TkvUser*, TKvLockBase*& aLocker) { aLocker = &locks; };
  auto ann = LoggedIn("ann");
  EXPECT_TRUE(One(ann.get(), "CHKLOCK", [](TmList& l) { l.WriteString("DATA", "x"); })->ReadBoolean("RESULT", false));
  EXPECT_TRUE(TkvBuiltinRequests::LockServer(ann.get(), "y", 5));
  EXPECT_EQ(locks.Calls.back(), "L y " + std::to_string(ann->Id()) + " 5");
  server.OnSelectLocker = nullptr;
  // With the event gone ann has no store any more, which shows that the one chosen for the earlier
  // calls was not kept.
  EXPECT_FALSE(TkvBuiltinRequests::UnLockServer(ann.get(), "y"));
}

// ---- business objects -----------------------------------------------------------------

// A dataset that is not open: no packet can be written of it.
class FakeDataset : public kvtest::TVectorDataset {
public:
  // The flag belongs to the test and is set by the destructor, which is how a test sees whether
  // the server freed the dataset.
  explicit FakeDataset(bool* aFreed) : TVectorDataset(nullptr), freed_(aFreed) {}
  ~FakeDataset() override { *freed_ = true; }

private:
  bool* freed_;
};

TEST_F(BuiltinKinds, BusinessObjectFailures) {
  auto ann = LoggedIn("ann");
  auto named = [](TmList& l) { l.WriteString("BONAME", "Totals"); };
  // The missing name is noticed before the missing manager. With a name given, the next request
  // gets as far as the manager and fails under the other code.
  ExpectFailure(*One(ann.get(), "BOEXEC"), 11101, "Invalid Business Object's name");
  ExpectFailure(*One(ann.get(), "BOEXEC", named), 11102, "Failed to execute business object.");

  server.SetBOManager(&bo);
  bo.Run = [](const std::string&, TkvParams*, TkvParams*, TDataSet*&, bool&) -> bool {
    throw Exception("division by zero");
  };
  // The text of the exception follows the fixed message directly, with no space between; a plain
  // False, as in the next case, gives the fixed message alone.
  ExpectFailure(*One(ann.get(), "BOEXEC", named), 11102, "Failed to execute business object.division by zero");
  bo.Run = [](const std::string&, TkvParams*, TkvParams*, TDataSet*&, bool&) { return false; };
  ExpectFailure(*One(ann.get(), "BOEXEC", named), 11102, "Failed to execute business object.");

  // A dataset that cannot be written as a packet; it is still freed.
  bool freed = false;
  bo.Run = [&](const std::string&, TkvParams*, TkvParams*, TDataSet*& aDataset, bool&) {
    aDataset = new FakeDataset(&freed);
    return true;
  };
  ExpectFailure(*One(ann.get(), "BOEXEC", named), 11250, "Invalid data error.");
  // Run left the auto-free flag as it was, so the dataset is freed unless the application says
  // otherwise, even when the reply is a failure.
  EXPECT_TRUE(freed);
  server.SetBOManager(nullptr);
}

TEST_F(BuiltinKinds, BusinessObjectResults) {
  server.DBProp()->SetDataprovider(&provider);
  server.DBProp()->SetUseDB(true);
  auto ann = LoggedIn("ann");
  server.SetBOManager(&bo);
  auto* kinds = static_cast<TkvBuiltinRequests*>(server.BuiltinKinds());
  // Takes the place of the real packet writer: three known bytes and a count of 12 that does not
  // come from the dataset, so both can be recognised in the reply.
  kinds->DatasetWriter = [](TkvUser*, TObject*, TStream& aStream, int32_t& aCount) {
    aStream.WriteBuffer("PKT", 3);
    aCount = 12;
    return true;
  };
  std::string call;
  bo.Run = [&](const std::string& aCall, TkvParams* aParams, TkvParams* aResult, TDataSet*&, bool&) {
    call = aCall;
    // The parameters arrive in PARAMS and the result leaves in BORESULT: A is 41, so SUM is 42.
    aResult->Add("SUM", Variant(aParams->GetValues("A", Variant::Null()).AsInteger() + 1));
    return true;
  };
  auto r = One(ann.get(), "BOEXEC", [](TmList& l) {
    l.WriteString("BONAME", "Totals(1, 2)");
    TkvParams p;
    p.Add("A", Variant(int32_t(41)));
    p.AddToTmList("PARAMS", l);
  });
  EXPECT_EQ(call, "Totals(1, 2)");
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  TkvParams result;
  result.ReadFromTmList("BORESULT", *r);
  EXPECT_EQ(result.GetValues("SUM", Variant::Null()).AsInteger(), 42);
  // Run handed out no dataset, so the reply has neither a count nor a packet.
  EXPECT_FALSE(r->Find("TOTALCOUNT"));
  EXPECT_FALSE(r->Find("DATA"));

  // A dataset: packet and count; kept by the application when it asks, freed
  // otherwise; the session closes when the finish event asks for it.
  bool freed = false;
  bool autoFree = true;
  bool closeSession = false;
  // closeSession is read by reference, so one handler serves both the run that keeps the session
  // and the one that closes it.
  bo.OnFinishBO = [&](TObject*, TkvUser*, const std::string& aName, bool& aClose) {
    EXPECT_EQ(aName, "Rows");
    aClose = closeSession;
  };
  bo.Run = [&](const std::string&, TkvParams*, TkvParams*, TDataSet*& aDataset, bool& aAutoFree) {
    aDataset = new FakeDataset(&freed);
    aAutoFree = autoFree;
    return true;
  };
  auto rows = [](TmList& l) { l.WriteString("BONAME", "Rows"); };
  r = One(ann.get(), "BOEXEC", rows);
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", 0), 12);
  TMemoryStream packet;
  r->ReadStream("DATA", packet);
  EXPECT_EQ(kvtest::StreamBytes(packet), kvtest::BytesOf("PKT"));
  // This Run added no result parameters, so BORESULT is left out.
  EXPECT_FALSE(r->Find("BORESULT"));
  EXPECT_TRUE(freed);
  EXPECT_EQ(provider.Closed, 0);

  closeSession = true;
  autoFree = false;
  freed = false;
  // kept owns the dataset, so the server must not free it, or it would be deleted twice. It is
  // declared after freed and so destroyed first, while the flag its destructor writes to still
  // exists.
  std::unique_ptr<TDataSet> kept;
  bo.Run = [&](const std::string&, TkvParams*, TkvParams*, TDataSet*& aDataset, bool& aAutoFree) {
    kept = std::make_unique<FakeDataset>(&freed);
    aDataset = kept.get();
    aAutoFree = false;
    return true;
  };
  One(ann.get(), "BOEXEC", rows);
  EXPECT_FALSE(freed);
  EXPECT_EQ(provider.Closed, 1);
  server.SetBOManager(nullptr);
  server.DBProp()->SetDataprovider(nullptr);
}

// Without a writer of its own the server answers with a dataset packet of
// all the dataset's records.
TEST_F(BuiltinKinds, BusinessObjectDatasetAsPacket) {
  auto ann = LoggedIn("ann");
  server.SetBOManager(&bo);
  bo.Run = [](const std::string&, TkvParams*, TkvParams*, TDataSet*& aDataset, bool& aAutoFree) {
    auto* ds = new kvtest::TVectorDataset(nullptr);
    ds->FieldDefs()->Add("ID", ftInteger);
    ds->FieldDefs()->Add("NAME", ftString, 8);
    ds->Open();
    for (int i = 1; i <= 3; ++i) ds->AppendRecord({i, "n" + std::to_string(i)});
    ds->Last();  // the packet starts at the first record whatever the position
    aDataset = ds;
    aAutoFree = true;
    return true;
  };
  auto r = One(ann.get(), "BOEXEC", [](TmList& l) { l.WriteString("BONAME", "Rows"); });
  ASSERT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_EQ(r->ReadInteger("TOTALCOUNT", 0), 3);
  TMemoryStream packet;
  r->ReadStream("DATA", packet);
  // The stream was just filled, so it is set back to the start before the dataset is loaded from
  // it.
  packet.SetPosition(0);
  kvtest::TVectorDataset rows(nullptr);
  ASSERT_TRUE(LoadDBFromStream(&rows, packet, true));
  ASSERT_EQ(rows.RecordCount(), 3);
  rows.First();
  for (int i = 1; i <= 3; ++i, rows.Next()) {
    EXPECT_EQ(rows.FieldByName("ID")->AsInteger(), i);
    EXPECT_EQ(rows.FieldByName("NAME")->AsString(), "n" + std::to_string(i));
  }
  server.SetBOManager(nullptr);
}

// ---- plug-ins ---------------------------------------------------------------------------

class EchoPlugin : public TKvServerPlugin {
public:
  EchoPlugin(std::vector<std::string>* aLog, bool* aFreed) : log_(aLog), freed_(aFreed) {}
  ~EchoPlugin() override {
    if (freed_) *freed_ = true;
  }
  bool Fail = false;
  void BeforeResponse(TObject*) override { log_->push_back("before"); }
  void LoadFromStream(TStream* aStream) override {
    // Takes what lies between the current position and the end, and sizes the buffer before
    // ReadBuffer fills it; for "ping" that is four bytes.
    request_.assign(static_cast<size_t>(aStream->Size() - aStream->Position()), '\0');
    aStream->ReadBuffer(request_.data(), static_cast<int64_t>(request_.size()));
    log_->push_back("load");
  }
  bool DoResponse(TObject*, TpiList* aResult) override {
    // Throws before anything is added or logged, so a failed run shows as a log without "respond".
    if (Fail) throw Exception("plug-in failed");
    aResult->Add("ECHO", Variant(request_));
    aResult->Add("SVC", Variant(ServiceName()));
    log_->push_back("respond");
    return false;
  }
  void AfterResponse(TObject*) override { log_->push_back("after"); }

private:
  std::vector<std::string>* log_;
  bool* freed_;
  std::string request_;
};

TEST_F(BuiltinKinds, Plugins) {
  auto ann = LoggedIn("ann");
  auto request = [](TmList& l) {
    l.WriteString("SVCNAME", "Echo");
    TMemoryStream body;
    body.WriteBuffer("ping", 4);
    l.WriteStream("DATA", &body);
  };
  ExpectFailure(*One(ann.get(), "PLUGIN", request), 11510, "Unknown plugin. Please register plugin");

  std::vector<std::string> log;
  // An object on the stack must not be freed by the server. The handler leaves the auto-free flag
  // alone, so a plug-in is kept by default, the opposite of a business object's dataset.
  EchoPlugin kept(&log, nullptr);
  std::string asked;
  server.OnNeedPlugin = [&](TObject*, TObject*, const std::string& aService, TKvServerPlugin*& aPlugin, bool&) {
    asked = aService;
    aPlugin = &kept;
  };
  auto r = One(ann.get(), "PLUGIN", request);
  EXPECT_EQ(asked, "Echo");
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_FALSE(r->ReadBoolean("PLRESULT", true));  // DoResponse's False still answers
  TMemoryStream data;
  r->ReadStream("DATA", data);
  data.SetPosition(0);
  TpiList items;
  items.LoadFromStream(data);
  EXPECT_EQ(items.Read("ECHO", Variant::Null()).AsString(), "ping");
  // The test gives the plug-in no service name, so the "Echo" here was put on it from the SVCNAME
  // of the request.
  EXPECT_EQ(items.Read("SVC", Variant::Null()).AsString(), "Echo");
  EXPECT_EQ(log, (std::vector<std::string>{"before", "load", "respond", "after"}));

  // A failing plug-in still gets AfterResponse and answers with its text; an
  // auto-freed one is freed.
  log.clear();
  bool freed = false;
  server.OnNeedPlugin = [&](TObject*, TObject*, const std::string&, TKvServerPlugin*& aPlugin, bool& aAutoFree) {
    auto* p = new EchoPlugin(&log, &freed);
    p->Fail = true;
    aPlugin = p;
    aAutoFree = true;
  };
  ExpectFailure(*One(ann.get(), "PLUGIN", request), 11510, "plug-in failed");
  EXPECT_EQ(log, (std::vector<std::string>{"before", "load", "after"}));
  EXPECT_TRUE(freed);
  // The handler refers to locals of this test, so it is taken off before they go out of scope.
  server.OnNeedPlugin = nullptr;
}

TEST(PluginLookup, FindServiceTakesTheFirstOfTheOwnerIgnoringCase) {
  TComponent form(nullptr);
  std::vector<std::string> log;
  auto* other = new EchoPlugin(&log, nullptr);
  other->SetServicename("Other");
  // The form owns the components inserted into it and frees them with itself, so the test has no
  // delete of its own.
  form.InsertComponent(other);
  auto* first = new EchoPlugin(&log, nullptr);
  first->SetServicename("Echo");
  form.InsertComponent(first);
  auto* second = new EchoPlugin(&log, nullptr);
  second->SetServicename("ECHO");
  form.InsertComponent(second);
  // "Echo" was inserted before "ECHO" and both match "echo", so the order of insertion decides.
  EXPECT_EQ(FindService(&form, "echo"), first);
  EXPECT_EQ(FindService(&form, "other"), other);
  EXPECT_EQ(FindService(&form, "none"), nullptr);
  EXPECT_EQ(FindService(nullptr, "echo"), nullptr);
}

// ---- server time, unique ids, global variables, file commands ---------------------------

TEST_F(BuiltinKinds, ServerTime) {
  auto r = One(LoggedIn("ann").get(), "SVRTIME");
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  // The reply is compared with the fixture's clock and not with the real time, so the result does
  // not depend on when the test runs.
  EXPECT_DOUBLE_EQ(r->ReadDateTime("DATA", TDateTime(0)), clock);
}

TEST_F(BuiltinKinds, UniqueIds) {
  auto ann = LoggedIn("ann");
  ExpectFailure(*One(ann.get(), "UNIQUEID"), 11262, "Fieldname is not valid");
  auto field = [](TmList& l) { l.WriteString("FIELD", "OrderNo"); };
  auto r = One(ann.get(), "UNIQUEID", field);
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  // Find has to come first: the type below is read at the list's cursor, which Find leaves on the
  // DATA entry.
  ASSERT_TRUE(r->Find("DATA"));
  EXPECT_EQ(r->ReadType(r->Cursor()), rfInt64);
  EXPECT_EQ(r->ReadInt64("DATA", -1), 0);

  std::vector<std::pair<std::string, int32_t>> asked;
  server.OnGetUniqueID = [&](TObject*, TkvUser*, const std::string& aID, int32_t aInc, int64_t& Value) {
    asked.emplace_back(aID, aInc);
    // The base lies above 2147483647, the 32-bit maximum, so a value cut on its way would be
    // noticed. The increment is 1 by default, giving 5000000001; IDINC 10 gives 5000000010.
    Value = 5000000000LL + aInc;
  };
  EXPECT_EQ(One(ann.get(), "UNIQUEID", field)->ReadInt64("DATA", 0), 5000000001LL);
  r = One(ann.get(), "UNIQUEID", [](TmList& l) {
    l.WriteString("FIELD", "CustNo");
    l.WriteInteger("IDINC", 10);
  });
  EXPECT_EQ(r->ReadInt64("DATA", 0), 5000000010LL);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int32_t>>{{"OrderNo", 1}, {"CustNo", 10}}));
}

TEST_F(BuiltinKinds, GlobalVariables) {
  auto ann = LoggedIn("ann");
  ExpectFailure(*One(ann.get(), "GLOBALVAR"), 11510, "Var name is not valid");
  auto w = One(ann.get(), "GLOBALVAR", [](TmList& l) {
    l.WriteString("FIELD", "Rate");
    // DATA with False makes the request a write; a request without DATA, as the next one, reads.
    l.WriteBoolean("DATA", false);
    l.WriteArray("VAR", Variant(1.25));
  });
  EXPECT_TRUE(w->ReadBoolean("RESULT", false));
  EXPECT_FALSE(w->Find("OK"));

  auto r = One(ann.get(), "GLOBALVAR", [](TmList& l) { l.WriteString("FIELD", "Rate"); });
  EXPECT_TRUE(r->ReadBoolean("OK", false));
  EXPECT_DOUBLE_EQ(r->ReadArray("VAR", Variant::Null()).AsDouble(), 1.25);

  r = One(ann.get(), "GLOBALVAR", [](TmList& l) { l.WriteString("FIELD", "Nope"); });
  // An unknown name is not a failed request: RESULT stays True, and OK with False and no VAR tells
  // the client that there is no value.
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_FALSE(r->ReadBoolean("OK", true));
  EXPECT_FALSE(r->Find("VAR"));

  // A write without VAR stores Null.
  One(ann.get(), "GLOBALVAR", [](TmList& l) {
    l.WriteString("FIELD", "Rate");
    l.WriteBoolean("DATA", false);
  });
  Variant v;
  EXPECT_TRUE(server.GetGlobalVar(nullptr, "Rate", v));
  EXPECT_TRUE(v.IsNull());
}

// The store is bounded in count and in bytes: a write past either bound is
// refused with its own code, a new value for a kept name within the bytes is
// not, and a cleared store takes values again.
TEST_F(BuiltinKinds, GlobalVariablesAreBounded) {
  auto ann = LoggedIn("ann");
  auto write = [&](const std::string& aName, const Variant& aValue) {
    return One(ann.get(), "GLOBALVAR", [&](TmList& l) {
      l.WriteString("FIELD", aName);
      l.WriteBoolean("DATA", false);
      l.WriteArray("VAR", aValue);
    });
  };
  const std::string kib(1024, 'x');
  server.SetGlobalVarMaxCount(3);
  server.SetGlobalVarMaxSize(4 * 1024);
  struct Case {
    const char* name;
    std::string value;
    bool stored;
  } cases[] = {
      {"a", kib, true},
      {"b", kib, true},
      {"c", "1", true},
      {"d", "1", false},                         // a fourth name
      {"C", kib, true},                          // a kept name (any case) takes a new value
      {"a", std::string(2 * 1024, 'y'), false},  // past the bytes
      {"a", "small", true},
  };
  // After three writes the values hold 1024 + 1024 + 1 bytes, and "C" raises that to 3072. Giving
  // "a" 2048 would make 4096, exactly the limit, and is still refused, so the store counts more
  // than the bytes of the values.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value.size()));
    auto reply = write(c.name, Variant(c.value));
    if (c.stored) {
      EXPECT_TRUE(reply->ReadBoolean("RESULT", false));
    } else {
      ExpectFailure(*reply, kErrGlobalVarLimit, "Global variable limit exceeded (GlobalVarMaxCount, GlobalVarMaxSize)");
    }
  }
  Variant v;
  ASSERT_TRUE(server.GetGlobalVar(nullptr, "a", v));
  EXPECT_EQ(v.AsString(), "small");
  EXPECT_FALSE(server.GetGlobalVar(nullptr, "d", v));

  // Values of 1 MiB: the default bounds keep 15 of them.
  server.ClearGlobalVar();
  server.SetGlobalVarMaxCount(1024);
  server.SetGlobalVarMaxSize(16u << 20);
  const std::string mib(1 << 20, 'z');
  int kept = 0;
  for (int i = 0; i < 20; ++i) kept += write("big" + std::to_string(i), Variant(mib))->ReadBoolean("RESULT", false);
  // Sixteen values of 1 MiB would fill the 16 MiB by themselves and leave no room for what is
  // counted besides them, so the sixteenth is refused and kept stops at 15.
  EXPECT_EQ(kept, 15);
  server.ClearGlobalVar();
  // Clearing gives the bytes back and not just the names: another 1 MiB fits at once.
  EXPECT_TRUE(write("again", Variant(mib))->ReadBoolean("RESULT", false));
}

class FakeFiles : public TkvServerFileService {
public:
  bool HandleCommand(TmList* aRequest, TmList* aReply) override {
    // False means that the command is not served here, and the server answers it with 11611. What
    // is written to aReply goes out beside the server's own ID and RESULT.
    if (aRequest->ReadString("COMMAND", "") != "FLE_SIZE") return false;
    aReply->WriteInteger("FLE_SIZE", 99);
    return true;
  }
};

TEST_F(BuiltinKinds, FileCommands) {
  auto ann = LoggedIn("ann");
  // ann logged in while the file option was off, so there is no service for her; that has its own
  // code, apart from a failing command.
  ExpectFailure(*One(ann.get(), "#FILESERV"), 11610, "File service is not opened");

  server.Close();
  server.SetOptions({soSupportFile});
  server.FileServiceFactory = [](TkvUser*) { return std::make_unique<FakeFiles>(); };
  server.Open();
  auto bob = LoggedIn("bob");
  // The type is matched without regard to case, and the reply carries the request's ID of 12.
  auto r = One(
      bob.get(), "#fileserv", [](TmList& l) { l.WriteString("COMMAND", "FLE_SIZE"); }, 12);
  EXPECT_EQ(r->ReadInteger("ID", 0), 12);
  EXPECT_TRUE(r->ReadBoolean("RESULT", false));
  EXPECT_EQ(r->ReadInteger("FLE_SIZE", 0), 99);
  ExpectFailure(*One(bob.get(), "#FILESERV", [](TmList& l) { l.WriteString("COMMAND", "FLE_BAD"); }), 11611,
                "Error has occurred on providing file service");
}

// The server's own file service over a stream the application hands out.
TEST_F(BuiltinKinds, FileCommandsOfTheServersService) {
  server.Close();
  server.SetOptions({soSupportFile});
  server.FileServiceFactory = nullptr;
  uint16_t mode = 0;
  server.OnGetFileService = [&](TObject*, TkvUser*, const std::string&, const std::string& aName, uint16_t aMode,
                                TStream*& aStream) {
    // The mode is noted before the name is looked at. For a name other than "ten" aStream stays as
    // it came, and the open is answered as a failure.
    mode = aMode;
    if (aName != "ten") return;
    auto* s = new TMemoryStream;
    s->WriteBuffer("0123456789", 10);
    // Writing left the position at 10; without this step the first read would start at the end.
    s->SetPosition(0);
    aStream = s;
  };
  server.Open();
  auto bob = LoggedIn("bob");
  auto cmd = [&](const char* aCommand, const std::function<void(TmList&)>& aFill) {
    return One(bob.get(), "#FILESERV", [&](TmList& l) {
      l.WriteString("COMMAND", aCommand);
      if (aFill) aFill(l);
    });
  };
  const char* failed = "Error has occurred on providing file service";
  ExpectFailure(*cmd("FLE_OPEN", [](TmList& l) { l.WriteString("FLE_NAME", "none"); }), 11611, failed);
  auto opened = cmd("FLE_OPEN", [](TmList& l) { l.WriteString("FLE_NAME", "ten"); });
  EXPECT_EQ(mode, 65535);
  const std::string alias = opened->ReadString("FLE_ALIAS", "");
  EXPECT_GE(alias.size(), 8u);
  EXPECT_EQ(alias.find_first_not_of("0123456789ABCDEF"), std::string::npos) << alias;
  EXPECT_FALSE(opened->Find("FLE_POS"));
  // Adds the alias from the open to each command, since that is what ties the command to the
  // opened stream.
  auto on = [&](const char* aCommand, const std::function<void(TmList&)>& aFill = {}) {
    return cmd(aCommand, [&](TmList& l) {
      l.WriteString("FLE_ALIAS", alias);
      if (aFill) aFill(l);
    });
  };
  auto next = [&](int32_t n) { return on("FLE_NEXT", [n](TmList& l) { l.WriteInteger("FLE_PSIZE", n); }); };
  auto data = [](TmList& r) {
    TMemoryStream s;
    r.ReadStream("DATA", s);
    return std::string(static_cast<const char*>(s.Memory()), s.Size());
  };
  struct Step {
    int32_t ask;
    std::string bytes;
    bool eof;
    int32_t pos;
  };
  // Exactly the bytes left: no end yet; more than left: the rest and the end;
  // at the end: nothing.
  for (const Step& st : {Step{4, "0123", false, 4}, Step{6, "456789", false, 10}, Step{1, "", true, 10}}) {
    auto r = next(st.ask);
    EXPECT_EQ(data(*r), st.bytes);
    EXPECT_EQ(r->Find("DATA"), !st.bytes.empty());
    // The default is the opposite of the expected value, so a reply without FLE_EOF fails
    // whichever way the step goes.
    EXPECT_EQ(r->ReadBoolean("FLE_EOF", !st.eof), st.eof);
    EXPECT_EQ(r->ReadInteger("FLE_PSIZE", -1), static_cast<int32_t>(st.bytes.size()));
    EXPECT_EQ(r->ReadInteger("FLE_POS", -1), st.pos);
  }
  on("FLE_GOTO", [](TmList& l) { l.WriteInteger("FLE_POS", 8); });
  // From position 8 only two of the five bytes asked for are left, so "89" and the end mark come
  // together, unlike the read above that took exactly the rest.
  auto rest = next(5);
  EXPECT_EQ(data(*rest), "89");
  EXPECT_TRUE(rest->ReadBoolean("FLE_EOF", false));
  // -1 asks for the position without moving it, here 10 after the last read; the 2 in the next
  // command moves there.
  auto pos = on("FLE_POS", [](TmList& l) { l.WriteInteger("DATA", -1); });
  EXPECT_EQ(pos->ReadInteger("DATA", -1), 10);
  EXPECT_EQ(on("FLE_POS", [](TmList& l) { l.WriteInteger("DATA", 2); })->ReadInteger("FLE_POS", -1), 2);
  // Two bytes written at position 2 leave it at 4 and replace what was there, so the size below
  // stays 10 and the whole text becomes "01ab456789".
  auto written = on("FLE_WRITE", [](TmList& l) {
    TMemoryStream s;
    s.WriteBuffer("ab", 2);
    l.WriteStream("DATA", &s);
  });
  EXPECT_EQ(written->ReadInteger("FLE_POS", -1), 4);
  auto size = on("FLE_SIZE");
  EXPECT_EQ(size->ReadInteger("FLE_SIZE", -1), 10);
  EXPECT_EQ(size->ReadInteger("FLE_POS", -1), 4);
  on("FLE_GOTO", [](TmList& l) { l.WriteInteger("FLE_POS", 0); });
  EXPECT_EQ(data(*next(10)), "01ab456789");
  ExpectFailure(*on("FLE_BAD"), 11611, failed);

  EXPECT_TRUE(on("FLE_CLOSE")->ReadBoolean("RESULT", false));
  // The close has ended the alias, so a command that was good before now fails like an unknown
  // one.
  ExpectFailure(*on("FLE_SIZE"), 11611, failed);
  server.OnGetFileService = nullptr;
}

TEST_F(BuiltinKinds, ServiceIsAcceptedAndNotAnswered) {
  auto ann = LoggedIn("ann");
  // The type is recognised in mixed case too. No reply and a connection that stays open are what
  // the client sees of it.
  EXPECT_TRUE(Ask(ann.get(), "sErViCe").empty());
  EXPECT_FALSE(engine.Closed(ann.get()));
}

}  // namespace
}  // namespace kv
