#pragma once
// A server with the socket engine and the built-in request kinds on a loopback
// port, for tests that talk to it over TCP as a client program would: logins
// are checked against a table of passwords, CLIENTMSG echoes its DATA, named
// locks go to a memory store. Needs the main loop running (MainLoopFixture).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageList.h"
#include "platform/classes/PropertyRegistry.h"
#include "server/LockMem.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"
#include "tests/server/FakeEngine.h"
#include "tests/server/SocketClient.h"

namespace kvtest {

template <class Cond>
bool Eventually(Cond aCond, std::chrono::milliseconds aLimit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (!aCond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct ServerConfig {
  kv::TkvThreadModel model;
  bool syncLogin;
};

inline std::string ServerConfigName(const ::testing::TestParamInfo<ServerConfig>& aInfo) {
  return std::string(kv::EnumInfo<kv::TkvThreadModel>().NameOf(aInfo.param.model)) +
         (aInfo.param.syncLogin ? "_SyncLogin" : "_AsyncLogin");
}

class LoopbackServer {
public:
  explicit LoopbackServer(ServerConfig aConfig)
      : engine(std::make_unique<kv::TKavlonSockel>(nullptr)),
        server(std::make_unique<kv::TKavlon>(nullptr)),
        locks(std::make_unique<kv::TKvLockMem>(nullptr)) {
    kv::TKavlonBase::ResetDummyCounter();
    locks->SetLockRetryCount(1);
    server->SetEngine(engine.get());
    server->ConnectProp()->SetPort(0);
    server->ConnectProp()->SetThreadModel(aConfig.model);
    server->ConnectProp()->SetThreadCount(3);
    server->SetOptions(aConfig.syncLogin ? kv::TKvServerOptions{kv::soSyncLogin} : kv::TKvServerOptions{});
    server->LockProp()->SetLocker(locks.get());
    tracker.Attach(*server);
    server->OnUserLogin = [this](kv::TObject*, kv::TkvUser*, const std::string& aName, const std::string& aPassword,
                                 kv::TkvParams*, kv::TkvParams*, bool&, bool& aAccept) {
      auto it = passwords.find(aName);
      aAccept = it != passwords.end() && it->second == aPassword;
    };
    server->OnClientMsg = [](kv::TObject*, kv::TkvUser*, const std::string& aCmd, const kv::Variant& aData,
                             kv::Variant& aResult, bool& aOk) {
      aOk = aCmd == "ECHO";
      if (aOk) aResult = aData;
    };
  }
  // Closes the server, then frees it, the engine and the store.
  ~LoopbackServer() {
    server.reset();
    engine.reset();
    locks.reset();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void Open() { server->Open(); }
  int Port() const { return engine->LocalPort(); }

  size_t UsersMade() { return tracker.UsersMade(); }
  std::shared_ptr<kv::TkvUser> User(size_t i) { return tracker.User(i); }
  bool AllFinished() { return tracker.AllFinished(); }
  bool AllFreed() { return tracker.AllFreed(); }

  // Set before Open; read by the login handler.
  std::map<std::string, std::string> passwords{{"alice", "wonder"}, {"bob", "builder"}, {"carol", "singer"}};
  std::unique_ptr<kv::TKavlonSockel> engine;
  std::unique_ptr<kv::TKavlon> server;
  std::unique_ptr<kv::TKvLockMem> locks;

private:
  UserTracker tracker;
};

using ListFill = std::function<void(kv::TmList&)>;

// A framed request list of aType with ID aId.
inline std::string RequestFrame(const std::string& aType, int32_t aId, const ListFill& aFill = {}) {
  kv::TmList list;
  list.WriteInteger("ID", aId);
  list.WriteString("TYPE", aType);
  if (aFill) aFill(list);
  return Frame(list.SaveToString());
}

// The text ping as a client sends it.
inline std::string PingFrame() {
  std::string p;
  auto put = [&](int32_t v) { p.append(reinterpret_cast<const char*>(&v), 4); };
  put(13);
  put(6);
  p += "^PING^";
  return Frame(p);
}

// A raw client that numbers its requests and reads their replies.
class WireClient : public RawClient {
public:
  explicit WireClient(int aPort, int aRcvBuf = 0) : RawClient(aPort, aRcvBuf) {}

  // Sends one request; its reply (nullptr when none came in time).
  std::unique_ptr<kv::TmList> Ask(const std::string& aType, const ListFill& aFill = {},
                                  std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
    if (!Send(RequestFrame(aType, ++lastId_, aFill))) return nullptr;
    return ReadList(aLimit);
  }
  std::unique_ptr<kv::TmList> Login(const std::string& aName, const std::string& aPassword,
                                    std::chrono::milliseconds aLimit = std::chrono::seconds(20)) {
    return Ask(
        "LOGIN",
        [&](kv::TmList& l) {
          l.WriteString("USERNAME", aName);
          l.WriteString("PASSWORD", aPassword);
        },
        aLimit);
  }
  int32_t LastId() const { return lastId_; }
  // Writes what the socket takes at once, without waiting.
  void SendNow(const std::string& aBytes) {
    ::send(Handle(), aBytes.data(), aBytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

private:
  int32_t lastId_ = 0;
};

}  // namespace kvtest
