// The request kinds of a socket request: each fills one list, sends it and
// reads its reply.
#include "client/BridgeOwners.h"
#include "client/DatasetMan.h"
#include "client/FileClient.h"
#include "client/MsgQueue.h"
#include "client/Plugins.h"
#include "client/Request.h"
#include "core/NamedValueList.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

// Array items are left out for Null.
void WriteArrayItem(TmList& List, std::string_view Name, const Variant& Value) {
  // Replies are read with a Null default, so a missing item and a Null one come out the same.
  if (!Value.IsNull()) List.WriteArray(Name, Value);
}

// Opens a briefcase connection for one no-wait send and closes it after.
class TBriefcaseScope {
public:
  // The decision is made once and kept in on_, because the state may differ by the time the
  // destructor runs. Opening during the login would enter SetConnected again from inside
  // DoConnected, hence the test for stLogin.
  explicit TBriefcaseScope(TSocketRequest& r)
      : r_(r), on_(r.HasOption(doBriefcase) && !r.HoldsRequestLock() && r.State() != stLogin) {
    // Raises on failure, so the sender never goes on without a connection. The destructor does not
    // run then, but Open has already closed what it began.
    if (on_) r_.Open(true);
  }
  ~TBriefcaseScope() {
    if (!on_) return;
    // Destructors are noexcept by default, so an exception escaping from here would end the
    // program.
    Quietly([&] { r_.Close(); });
  }
  TBriefcaseScope(const TBriefcaseScope&) = delete;
  TBriefcaseScope& operator=(const TBriefcaseScope&) = delete;

private:
  TSocketRequest& r_;
  bool on_;
};

}  // namespace

// Compression is read from the options at each call, so a changed option takes effect with the
// next list.
std::unique_ptr<TmList> TSocketRequest::NewMessageList() {
  auto list = std::make_unique<TmList>(this);
  list->Compress = HasOption(doCompress);
  list->MinCompressSize = static_cast<int32_t>(minCompressSize_);
  return list;
}

// The common path of the waiting requests. The scope is held from clearing the shared requestList_
// until the reply is in, so another request cannot refill the list halfway. Fill runs inside that
// scope and before the return, which is why callers may capture locals by reference. A null Reply
// means that just the success flag matters.
bool TSocketRequest::RunRequest(const char* Type, const std::function<void(TmList&)>& Fill, TmList* Reply) {
  TRequestScope scope(*this);
  TmList& list = *requestList_;
  list.Clear();
  const int32_t id = NewID();
  list.WriteInteger("ID", id);
  list.WriteString("TYPE", Type);
  if (Fill) Fill(list);
  return SendAndWait(Reply, id, TimeOut());
}

// Builds a list of its own instead of using requestList_, so it needs no request scope and leaves
// a request in progress alone. The briefcase is declared first and therefore destroyed last, after
// the frame has been sent. The result speaks for the sending, not for what the server did with it.
bool TSocketRequest::SendNoWait(const char* Type, const std::function<void(TmList&)>& Fill) {
  TBriefcaseScope briefcase(*this);
  std::unique_ptr<TmList> list = NewMessageList();
  list->WriteInteger("ID", NewID());
  list->WriteString("TYPE", Type);
  if (Fill) Fill(*list);
  return SendFrame(*list);
}

// ---- business objects ----

bool TSocketRequest::ExecuteBO(const std::string& BOName, TkvParams* Params, TkvParams* ResultParams) {
  // The base method fills requestList_ directly, without RunRequest, so the scope has to be taken
  // here.
  TRequestScope scope(*this);
  return TCustomRequest::ExecuteBO(BOName, Params, ResultParams);
}

// ---- transactions ----

bool TSocketRequest::StartTransaction() {
  // The post list is emptied only after the server has agreed; on failure the exception leaves it
  // as it was.
  if (!RunRequest("STARTTRANSACTION", nullptr, nullptr)) throw Exception("Kavlon (StartTransaction)\r\n" + LastError());
  PostList().clear();
  return true;
}

bool TSocketRequest::Commit() {
  if (!RunRequest("COMMIT", nullptr, nullptr)) throw Exception("Kavlon: Transaction error (Commit)\r\n" + LastError());
  // Local updates wait for the server's commit. If that fails, the exception above leaves the
  // datasets and the post list untouched.
  for (TDatasetMan* dataset : PostList()) dataset->ApplyLocalUpdates();
  PostList().clear();
  return true;
}

bool TSocketRequest::RollBack() {
  if (!RunRequest("ROLLBACK", nullptr, nullptr)) throw Exception("Kavlon (Rollback)\r\n" + LastError());
  // Forgets the datasets without calling ApplyLocalUpdates, so their changes are not taken as
  // stored.
  PostList().clear();
  return true;
}

// A request that fails without raising also gives false, so false alone does not prove that no
// transaction is open.
bool TSocketRequest::InTransaction() { return RunRequest("INTRANSACTION", nullptr, nullptr); }

// ---- bulk posts ----

namespace {

// A part of a bulk request: the list in the message frame as a stream item.
void WriteBulkPart(TmList& Bulk, int32_t Index, TmList& Part) {
  TMemoryStream frame;
  Part.SaveToStream(frame);
  // Saving leaves the position at the end of the frame; it must go back to 0 to be read from the
  // start.
  frame.SetPosition(0);
  Bulk.WriteStream(std::to_string(Index), &frame);
}

}  // namespace

bool TSocketRequest::PostChangesBulk(bool Transact) {
  // The parts are made first: with no changes nothing is sent.
  std::vector<std::unique_ptr<TmList>> parts;
  // Parts are numbered by their place in this vector, not by dataset index. With five datasets of
  // which the second and fourth have changes, the parts are named 0 and 1 and DSCOUNT is 2.
  for (int32_t i = 0; i < GetDatasetCount(); ++i) {
    TDatasetMan* dataset = GetDatasets(i);
    if (!dataset->NeedToSave()) continue;
    std::unique_ptr<TmList> part = NewMessageList();
    if (dataset->GetPostChanges(*part)) parts.push_back(std::move(part));
  }
  // The same false comes from a failed request, so the result does not tell the two cases apart.
  if (parts.empty()) return false;
  TmList reply(this);
  const bool ok = RunRequest(
      "APPLYUPDBULK",
      [&](TmList& l) {
        for (size_t i = 0; i < parts.size(); ++i) WriteBulkPart(l, static_cast<int32_t>(i), *parts[i]);
        l.WriteInteger("DSCOUNT", static_cast<int32_t>(parts.size()));
        l.WriteBoolean("TRANSACT", Transact);
      },
      &reply);
  if (!ok) return false;
  // Runs only after success, and over the whole dataset list, including datasets that gave no
  // part.
  for (int32_t i = 0; i < GetDatasetCount(); ++i) GetDatasets(i)->ApplyLocalUpdates();
  return true;
}

// Unlike PostChangesBulk, this raises on failure, and each given dataset gets a part, so part
// names match positions in Datasets. An empty vector is still sent, with DSCOUNT 0. The pointers
// must not be null.
bool TSocketRequest::ExecSQLBulk(const std::vector<TDatasetMan*>& Datasets, bool Transact) {
  const bool ok = RunRequest(
      "EXECSQLBULK",
      [&](TmList& l) {
        l.WriteBoolean("TRANSACT", Transact);
        l.WriteInteger("DSCOUNT", static_cast<int32_t>(Datasets.size()));
        for (size_t i = 0; i < Datasets.size(); ++i) {
          std::unique_ptr<TmList> part = NewMessageList();
          Datasets[i]->GetExecSQLBulk(*part);
          WriteBulkPart(l, static_cast<int32_t>(i), *part);
        }
      },
      nullptr);
  if (!ok) throw Exception(LastError());
  return true;
}

// ---- messages ----

bool TSocketRequest::SendMsgToServer(const std::string& Cmd, const Variant& Data, Variant& Result) {
  TmList reply(this);
  const bool ok = RunRequest(
      "CLIENTMSG",
      [&](TmList& l) {
        l.WriteString("COMMAND", Cmd);
        WriteArrayItem(l, "DATA", Data);
      },
      &reply);
  // False has two meanings: here the request failed and Result keeps its old value; below, the
  // server answered with MSGRLT false or without it, and Result has been set.
  if (!ok) return false;
  Result = reply.ReadArray("DATA", Variant::Null());
  return reply.ReadBoolean("MSGRLT", false);
}

bool TSocketRequest::SendCommand(const std::string& Cmd, const Variant& Data) {
  Variant dropped;
  return SendMsgToServer(Cmd, Data, dropped);
}

bool TSocketRequest::SendShakehand(const std::string& Cmd, const Variant& Data, Variant& Result) {
  TmList reply(this);
  const bool ok = RunRequest(
      "SHAKHAND",
      [&](TmList& l) {
        l.WriteString("COMMAND", Cmd);
        WriteArrayItem(l, "DATA", Data);
      },
      &reply);
  if (!ok) return false;
  Result = reply.ReadArray("DATA", Variant::Null());
  return reply.ReadBoolean("MSGRLT", false);
}

void TSocketRequest::SendMsgToServerNoResult(const std::string& Cmd, const Variant& Data) {
  if (HasOption(doStreaming)) {
    // The loaded shared pointer keeps the queue alive during the call, even if a disconnect on
    // another thread drops it. With no queue the message goes out directly below.
    if (auto queue = msgQueue_.load()) return queue->SendMsgToServerNoResult(Cmd, Data);
  }
  SendNoWait("CLIENTMSG", [&](TmList& l) {
    l.WriteBoolean("NORESULT", true);
    l.WriteString("COMMAND", Cmd);
    WriteArrayItem(l, "DATA", Data);
  });
}

bool TSocketRequest::SendMsg(const std::string& Cmd, const Variant& Data, const std::string& Users, Variant& Result) {
  TmList reply(this);
  const bool ok = RunRequest(
      "BROADCAST",
      [&](TmList& l) {
        l.WriteString("SENDER", connectProp_->UserName());
        l.WriteString("COMMAND", Cmd);
        l.WriteString("USERS", Users);
        if (HasOption(doBlockClientMsg)) l.WriteBoolean("BLOCK", true);
        WriteArrayItem(l, "DATA", Data);
      },
      &reply);
  // Any successful request counts as true here; there is no MSGRLT to consult as in
  // SendMsgToServer.
  if (!ok) return false;
  Result = reply.ReadArray("DATA", Variant::Null());
  return true;
}

bool TSocketRequest::SendMsgToClient(const std::string& Cmd, const Variant& Data, const std::string& Users) {
  Variant dropped;
  return SendMsg(Cmd, Data, Users, dropped);
}

void TSocketRequest::SendMsgNoResult(const std::string& Cmd, const Variant& Data, const std::string& Users) {
  if (HasOption(doStreaming)) {
    if (auto queue = msgQueue_.load()) return queue->SendMsgNoResult(Cmd, Data, Users);
  }
  // Reached without streaming or without a queue; the items match those of SendMsg, plus NORESULT.
  SendNoWait("BROADCAST", [&](TmList& l) {
    l.WriteBoolean("NORESULT", true);
    l.WriteString("SENDER", connectProp_->UserName());
    l.WriteString("COMMAND", Cmd);
    l.WriteString("USERS", Users);
    if (HasOption(doBlockClientMsg)) l.WriteBoolean("BLOCK", true);
    WriteArrayItem(l, "DATA", Data);
  });
}

bool TSocketRequest::SendWaitMsg(const std::string& Cmd, const Variant& Data, const std::string& Users,
                                 Variant& Result) {
  TmList reply(this);
  const bool ok = RunRequest(
      "WAMSG",
      [&](TmList& l) {
        l.WriteString("SENDER", connectProp_->UserName());
        l.WriteString("COMMAND", Cmd);
        l.WriteString("USERS", Users);
        WriteArrayItem(l, "DATA", Data);
      },
      &reply);
  if (!ok) return false;
  Result = reply.ReadArray("DATA", Variant::Null());
  return true;
}

bool TSocketRequest::GetUserList(TStrings& List) {
  TmList reply(this);
  // List is changed only on success, so a failure leaves the caller's old entries in place.
  if (!RunRequest("USERLIST", nullptr, &reply)) return false;
  List.SetText(reply.ReadString("DATA", ""));
  return true;
}

// ---- ids and global variables ----

int64_t TSocketRequest::UniqueID(const std::string& Name, int32_t Inc) {
  TPooledList reply(this);
  const bool ok = RunRequest(
      "UNIQUEID",
      [&](TmList& l) {
        l.WriteString("FIELD", Name);
        l.WriteInteger("IDINC", Inc);
      },
      reply.get());
  // Both a failed request and a reply without DATA give 0, so callers should not take 0 for a
  // fresh id.
  return ok ? reply->ReadInt64("DATA", 0) : 0;
}

bool TSocketRequest::GetGlobalVar(const std::string& Name, Variant& Value) {
  TPooledList reply(this);
  const bool ok = RunRequest(
      "GLOBALVAR",
      [&](TmList& l) {
        // DATA sets the direction of a GLOBALVAR request: true reads the variable, false in
        // SetGlobalVar writes it.
        l.WriteBoolean("DATA", true);
        l.WriteString("FIELD", Name);
      },
      reply.get());
  // The request may succeed and still carry no variable; a missing OK counts as false. Value is
  // written only when both tests pass.
  if (!ok || !reply->ReadBoolean("OK", false)) return false;
  Value = reply->ReadArray("VAR", Variant::Null());
  return true;
}

void TSocketRequest::GetGlobalVarDef(const std::string& Name, const Variant& Default, Variant& Value) {
  // Default covers a failed request as well as an unknown variable, but not one that is present
  // and Null.
  if (!GetGlobalVar(Name, Value)) Value = Default;
}

// Returns nothing, so a request that fails without raising passes unnoticed. A Null value is sent
// as a request without VAR.
void TSocketRequest::SetGlobalVar(const std::string& Name, const Variant& Value) {
  RunRequest(
      "GLOBALVAR",
      [&](TmList& l) {
        l.WriteBoolean("DATA", false);
        l.WriteString("FIELD", Name);
        WriteArrayItem(l, "VAR", Value);
      },
      nullptr);
}

// ---- server locks ----

bool TSocketRequest::LockServer(const std::string& LockName, int32_t Timeout) {
  return RunRequest(
      "LOCK",
      [&](TmList& l) {
        l.WriteString("DATA", LockName);
        // A Timeout of 5 goes out as 5000 and -1 stays -1, while 0 leaves the item out. Above
        // 2147483 seconds the product would overflow, so LockTimeMs caps it at INT32_MAX.
        if (Timeout != 0) l.WriteInteger("LOCKTIME", LockTimeMs(Timeout));
      },
      nullptr);
}

bool TSocketRequest::UnlockServer(const std::string& LockName, int32_t Timeout) {
  return RunRequest(
      "UNLOCK",
      [&](TmList& l) {
        l.WriteString("DATA", LockName);
        // Only positive times are sent; a negative one, which LockServer passes on, is dropped
        // here.
        if (Timeout > 0) l.WriteInteger("LOCKTIME", LockTimeMs(Timeout));
      },
      nullptr);
}

bool TSocketRequest::CheckLockOwner(const std::string& LockName) {
  return RunRequest(
      "CHKLOCK", [&](TmList& l) { l.WriteString("DATA", LockName); }, nullptr);
}

// ---- database sessions, server time, table names ----

bool TSocketRequest::ConnectSession() { return RunRequest("CONNDB", nullptr, nullptr); }

bool TSocketRequest::DisconnectSession() { return RunRequest("DISCONNDB", nullptr, nullptr); }

TDateTime TSocketRequest::ServerTime() {
  TmList reply(this);
  // Zero stands for failure and for a missing DATA alike; check for it before calculating with the
  // result.
  if (!RunRequest("SVRTIME", nullptr, &reply)) return TDateTime(0);
  return reply.ReadDateTime("DATA", TDateTime(0));
}

void TSocketRequest::GetTableNames(TStrings& List, bool SystemTables) {
  TmList reply(this);
  if (RunRequest(
          "TBLNAMES", [&](TmList& l) { l.WriteBoolean("SYSTBL", SystemTables); }, &reply))
    List.SetText(reply.ReadString("DATA", ""));
}

// ---- plug-ins ----

bool TSocketRequest::ExecPlugIn(TKvClientPlugin* Plugin, bool NoWait) {
  if (!Plugin) return false;
  TNamedValueList* results = Plugin->Result();
  // Cleared before anything is sent, so a failed run cannot leave an earlier answer behind.
  results->Clear();
  TBriefcaseScope briefcase(*this);
  TMemoryStream data;
  Plugin->SaveToStream(data);
  data.SetPosition(0);
  const std::string service = Plugin->ServiceName();
  auto fill = [&](TmList& l) {
    l.WriteString("SVCNAME", service);
    l.WriteStream("DATA", &data);
  };
  if (NoWait) {
    SendNoWait("PLUGIN", fill);
    // True whatever SendNoWait returned, and the results stay empty. The local stream may be
    // captured by reference because fill has run by then.
    return true;
  }
  TmList reply(this);
  if (!RunRequest("PLUGIN", fill, &reply)) return false;
  TMemoryStream answer;
  reply.ReadStream("DATA", answer);
  // An empty answer is not loaded; the results simply stay cleared.
  if (answer.Size() > 0) {
    answer.SetPosition(0);
    results->LoadFromStream(answer);
  }
  // The plug-in's own verdict: it can be false although the results above were filled.
  return reply.ReadBoolean("PLRESULT", false);
}

// Each call makes a new client, which the caller owns.
std::unique_ptr<TFileClient> TSocketRequest::GetFileClient() { return std::make_unique<TFileClient>(this); }

}  // namespace kv
