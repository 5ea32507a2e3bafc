#pragma once
// An in-memory transport engine for the server's tests: connections are small
// objects, sent bytes are captured per connection, and received bytes are
// fed straight into the user.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MessageList.h"
#include "platform/rtl/Exceptions.h"
#include "server/Engine.h"
#include "server/Server.h"
#include "server/User.h"

namespace kvtest {

struct FakeConn : kv::TObject {
  std::shared_ptr<kv::TkvUser> user;
  std::string out;              // every byte written, in order
  std::vector<int32_t> pieces;  // the size of each DoSendData
  bool closed = false;
};

class FakeEngine : public kv::TKavlonEngine {
public:
  explicit FakeEngine(kv::TComponent* AOwner = nullptr) : TKavlonEngine(AOwner) {}
  ~FakeEngine() override { CloseEngine(); }

  // Injected failures: DoActive(True) raises, or returns without listening;
  // the DoSendData call number FailAtPiece (counted from 1) fails.
  bool FailActive = false;
  bool RefuseActive = false;
  int FailAtPiece = 0;

  bool GetActive() override { return active_; }
  void DoActive(bool aValue) override {
    if (aValue && FailActive) throw kv::Exception("port in use");
    if (aValue && RefuseActive) return;
    active_ = aValue;
  }
  bool DoSendData(kv::TkvUser* aUser, const void* aBuffer, int32_t aCount) override {
    std::lock_guard lock(mx_);
    FakeConn* c = Find(aUser);
    if (!c || c->closed) return false;
    if (++sends_ == FailAtPiece) return false;
    c->pieces.push_back(aCount);
    c->out.append(static_cast<const char*>(aBuffer), static_cast<size_t>(aCount));
    return true;
  }
  std::string GetUserIP(kv::TkvUser*) override { return "127.0.0.1"; }
  bool GetConnected(kv::TkvUser* aUser) override {
    std::lock_guard lock(mx_);
    FakeConn* c = Find(aUser);
    return c && !c->closed;
  }
  kv::TkvUser* GetUser(kv::TObject* aSocket) override { return static_cast<FakeConn*>(aSocket)->user.get(); }
  void DoDisconnect(kv::TkvUser* aUser) override {
    {
      std::lock_guard lock(mx_);
      FakeConn* c = Find(aUser);
      if (!c || c->closed) return;
      c->closed = true;
    }
    CloseUser(aUser);
  }

  // A new connection: CreateUser, InitConnect, DoConnect.
  std::shared_ptr<kv::TkvUser> Accept() {
    auto conn = std::make_shared<FakeConn>();
    std::shared_ptr<kv::TkvUser> user = CreateUser(nullptr, conn.get());
    conn->user = user;
    {
      std::lock_guard lock(mx_);
      conns_[user.get()] = conn;
    }
    InitConnect(user.get());
    DoConnect(user.get());
    return user;
  }
  void Feed(kv::TkvUser* aUser, const std::string& aBytes) {
    aUser->ReadInBuffer(aBytes.data(), static_cast<int32_t>(aBytes.size()));
  }
  // The connection of a user (kept until the engine goes).
  std::shared_ptr<FakeConn> Conn(kv::TkvUser* aUser) {
    std::lock_guard lock(mx_);
    auto it = conns_.find(aUser);
    return it == conns_.end() ? nullptr : it->second;
  }
  std::string Out(kv::TkvUser* aUser) {
    std::lock_guard lock(mx_);
    return Find(aUser)->out;
  }
  bool Closed(kv::TkvUser* aUser) {
    std::lock_guard lock(mx_);
    return Find(aUser)->closed;
  }
  void ClearOut(kv::TkvUser* aUser) {
    std::lock_guard lock(mx_);
    Find(aUser)->out.clear();
    Find(aUser)->pieces.clear();
    sends_ = 0;
  }
  // Drops every connection (and so the engine's references to the users).
  void DropConnections() {
    std::map<kv::TkvUser*, std::shared_ptr<FakeConn>> conns;
    {
      std::lock_guard lock(mx_);
      conns.swap(conns_);
    }
    for (auto& [u, c] : conns) c->user.reset();
  }

private:
  FakeConn* Find(kv::TkvUser* aUser) {
    auto it = conns_.find(aUser);
    return it == conns_.end() ? nullptr : it->second.get();
  }
  std::recursive_mutex mx_;
  std::map<kv::TkvUser*, std::shared_ptr<FakeConn>> conns_;
  bool active_ = false;
  int sends_ = 0;
};

// The payloads of the transport frames in aBytes (each frame: a 4-byte
// length that counts itself, then the payload). Raises on a cut frame.
inline std::vector<std::string> Payloads(const std::string& aBytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < aBytes.size()) {
    if (aBytes.size() - pos < 4) throw std::runtime_error("cut frame length");
    int32_t len;
    std::memcpy(&len, aBytes.data() + pos, 4);
    if (len < 4 || static_cast<size_t>(len) > aBytes.size() - pos) throw std::runtime_error("bad frame length");
    out.push_back(aBytes.substr(pos + 4, static_cast<size_t>(len) - 4));
    pos += static_cast<size_t>(len);
  }
  return out;
}

// The message lists of the frames in aBytes (kind-0 payloads only).
inline std::vector<std::unique_ptr<kv::TmList>> Lists(const std::string& aBytes) {
  std::vector<std::unique_ptr<kv::TmList>> out;
  for (const std::string& p : Payloads(aBytes)) {
    auto list = std::make_unique<kv::TmList>();
    if (!list->LoadFromString(p)) throw std::runtime_error("payload is no message list");
    out.push_back(std::move(list));
  }
  return out;
}

// A framed payload.
inline std::string Frame(const std::string& aPayload) {
  int32_t len = static_cast<int32_t>(aPayload.size() + 4);
  std::string f(reinterpret_cast<const char*>(&len), 4);
  return f + aPayload;
}

// A framed request with the given TYPE (none when aType is null) and ID.
inline std::string Request(const char* aType, int32_t aId = 7) {
  kv::TmList list;
  list.WriteInteger("ID", aId);
  if (aType) list.WriteString("TYPE", aType);
  return Frame(list.SaveToString());
}

}  // namespace kvtest
