#pragma once
// The data provider that serves a server's database requests. Providers are
// built on their own; the server core only holds one and calls the members
// declared here. The base answers as "no database work": a provider that
// overrides nothing handles no request and holds no session.
#include <cstdint>
#include <functional>
#include <string>

#include "core/KvBase.h"

namespace kv {

class TkvUser;
class TmList;

// The outcome of one provider request.
struct TkvResult {
  bool Result = false;
  int32_t ErrCode = 0;
  bool NoReply = false;
  std::string Msg;
  TmList* Reply = nullptr;  // a finished reply to send unchanged, or nullptr
};

// Sets R to a failure with Msg and Code (no reply list, a reply is sent).
void PutErrResult(TkvResult& R, const std::string& Msg, int32_t Code);
// Sends R to aUser: nothing when the user is stopping or R.NoReply; a failure
// or a plain success through SendResult; a reply list through Send (99103 when
// that fails). Exceptions are swallowed. R.Reply is freed unless it is the
// user's own reply list.
void SendDBResult(TkvUser* aUser, TkvResult& R);

// Externally supplied session objects; only the switch matters to the server.
struct TkvExternalResource {
  bool Enabled = false;
};

using TOnDataseError = std::function<void(TObject* Sender, TObject* aUSer, const std::string& aMsg)>;

class TKvDataProvider : public TKVBase {
public:
  using TKVBase::TKVBase;
  std::string ClassName() const override { return "TKvDataProvider"; }

  // The server opened (True) or closed (False).
  virtual void NotifyServer(bool aOpening) {}
  // The first user joined the list: tickets of sessions on request start anew.
  virtual void ResetSessionOnRequestVersion() {}

  // Session buffer of finished connections: below 0 means none.
  virtual int32_t MaxSessionBufferCount() const { return -1; }
  virtual void PrepareSessionBuffer(TObject* aServer) {}
  virtual void AddSessionBuffer(TkvUser* aUser) {}
  virtual void UnprepareSessionBuffer() {}

  // Request handling: False when the provider does not know the request.
  virtual bool HandleMessages(TkvUser* aUser, const std::string& aType, TmList* aList, TkvResult& aResult) {
    return false;
  }

  // Sessions.
  virtual bool GetSharedSession() const { return false; }
  virtual bool CreateSharedDatabase(TkvUser* aUser, const std::string& aType) { return false; }
  virtual bool isInTransaction(TkvUser* aUser) { return false; }
  virtual void BackUserSession(TkvUser* aUser) {}
  virtual bool CreateDatabase(TkvUser* aUser, const std::string& aDBAlias, const std::string& aSessionName) {
    return false;
  }
  virtual bool OpenSession(TkvUser* aUser, bool aWait) { return false; }
  virtual bool RequestSession(TkvUser* aUser, const std::string& aType) { return false; }
  virtual void ReleaseSession(TkvUser* aUser, bool aClear) {}
  // Disconnects the user's session (aReturn: and gives back its ticket).
  virtual void CloseSession(TkvUser* aUser, bool aReturn) {}
  virtual bool SessionOnRequest() const { return false; }
  TkvExternalResource& ExternalResource() { return externalResource_; }

  TOnDataseError OnDatabaseConnectError;

private:
  TkvExternalResource externalResource_;
};

}  // namespace kv
