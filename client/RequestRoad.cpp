// The request road: sending a request list, waiting for the reply with its
// ID, and the receiving side that matches replies and dispatches pushes.
#include <algorithm>
#include <chrono>
#include <thread>

#include "client/Request.h"
#include "core/BufferStream.h"
#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "platform/app/Screen.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

// Puts the screen cursor to Cursor (when not 0) for a scope, back to the
// default afterwards.
class TWaitCursorScope {
public:
  // With cursor 0 neither end touches the screen; on_ carries that decision to the destructor.
  explicit TWaitCursorScope(int32_t cursor) : on_(cursor != 0) {
    if (on_) Screen().SetCursor(cursor);
  }
  ~TWaitCursorScope() {
    if (on_) Screen().SetCursor(crDefault);
  }

private:
  bool on_;
};

}  // namespace

void TSocketRequest::ErrorBox(const std::string& Text) { MessageBox(Text, "Error", MB_OK | MB_ICONERROR); }

// True means the handler took care of the error. Without a handler, or with one that leaves
// handled alone, the result is false and a caller can go on to its own dialog or exception.
bool TSocketRequest::FireError(bool isTimeOut, int32_t Code, const std::string& Msg) {
  bool handled = false;
  if (OnError) OnError(this, isTimeOut, Code, Msg, handled);
  return handled;
}

// ---- sending ----

TClientEngine* TSocketRequest::Road() const { return BridgeMode() ? bridge_.get() : engine_; }

void TSocketRequest::SendData(TmList& List) { SendFrame(List); }

bool TSocketRequest::SendFrame(TmList& List, bool AutoConnect) {
  // Connecting takes ConnectLock, which must not be taken under RequestLock.
  if (AutoConnect && HasOption(doAutoConnect) && !GetConnected() && !HoldsRequestLock()) Open(true);
  TClientEngine* road = Road();
  return road && road->Post(List);
}

std::unique_ptr<TMemoryStream> TSocketRequest::DoStream(std::unique_ptr<TMemoryStream> Stream, bool Send) {
  if (!OnStream) return Stream;
  std::unique_ptr<TMemoryStream> dest;
  Stream->SetPosition(0);
  OnStream(this, Send, Stream.get(), dest);
  if (dest && dest.get() != Stream.get()) return dest;
  // A handler may hand the source itself back as dest. Two owners would then delete one object, so
  // dest lets go and Stream stays the only owner.
  dest.release();
  return Stream;
}

// The engine's send lock is held across the whole Send call, so its pieces stay together. An
// engine that is missing or not connected is skipped without an error; a false from Send raises
// EWriteError. In briefcase mode the connection is opened for this one send and closed on success
// and on failure.
void TSocketRequest::SendRaw(const std::function<bool(TClientEngine&)>& Send) {
  const bool briefcase = HasOption(doBriefcase);
  if (briefcase) Open(true);
  try {
    if (TClientEngine* engine = engine_; engine && engine->DoGetConnected()) {
      TLock sendLock(engine->SendLock());
      if (!Send(*engine)) throw EWriteError("Kavlon: connection closed while sending");
    }
  } catch (...) {
    if (briefcase) Close();
    throw;
  }
  if (briefcase) Close();
}

void TSocketRequest::SendCustomStream(TStream& Stream) {
  SendRaw([&Stream](TClientEngine& engine) {
    TMemoryStream payload;
    // The length counts itself and the kind word as well: a stream of 100 bytes gives 108, which
    // is 4 + 4 + 100.
    if (engine.LengthPrefix) payload.WriteInt32(static_cast<int32_t>(Stream.Size() + 8));
    payload.WriteInt32(kPayloadCustomStream);
    Stream.SetPosition(0);
    payload.CopyFrom(Stream, 0);
    return engine.SendPieces(payload, false);
  });
}

// Puts neither length nor kind in front, so the stream must already hold whatever framing the
// other side expects.
void TSocketRequest::SendUnBoundStream(TStream& Stream) {
  SendRaw([&Stream](TClientEngine& engine) { return engine.SendPieces(Stream, false); });
}

// ---- waiting ----

bool TSocketRequest::SendAndWait(TmList* Reply, int32_t ID, int32_t /*TimeOut*/) {
  if (destroying_) return false;
  bool result = false;
  {
    TRequestScope scope(*this);
    // In briefcase mode a request still unconnected once the scope is entered ends with false and
    // no report. The login state is let through to the check in SendAndWaitLocked.
    if (HasOption(doBriefcase) && state_ != stLogin && !GetConnected()) return false;
    try {
      result = SendAndWaitLocked(Reply, ID);
    } catch (...) {
      {
        // A failed wait must not leave its ID behind, or a late reply would still match it.
        TLock lock(idLock_);
        replyList_->Clear();
        awaitedID_ = 0;
      }
      throw;
    }
    TLock lock(idLock_);
    replyList_->Clear();
    if (awaitedID_ != -1) awaitedID_ = 0;
  }
  return result;
}

TSignalResult TSocketRequest::Exchange(bool Blocking) {
  TClientEngine* road = Road();
  // awaitedID_ still holds the ID after this answer, so SendAndWaitLocked goes on to
  // ConnectionLost and RawSend returns false.
  if (!road) return sgSignaled;  // no road: never matched
  TWaitCursorScope cursor(waitCursor_);
  // timeOut_ counts seconds, Exchange milliseconds: 30 becomes 30000.
  return road->Exchange(*requestList_, Blocking, timeOut_ * 1000);
}

// Stores a reply without comparing IDs, so it may only be given the answer to the request now
// waiting. Zeroing awaitedID_ under the same lock as the list tells the waiter that replyList_ is
// complete.
void TSocketRequest::TakeReply(TStream& Frame) {
  Frame.SetPosition(0);
  TLock lock(idLock_);
  replyList_->Clear();
  replyList_->LoadFromStream(Frame);
  awaitedID_ = 0;
}

bool TSocketRequest::ReportDisconnected() {
  lastError_ = SDisconnectedSendWait;
  if (HasOption(doShowDlgOnTimeOut)) ErrorBox(lastError_);
  return false;
}

// True means somebody was told, by a handler that handled it or by the dialog. On false
// SendAndWaitLocked still throws when doTimeoutException is set.
bool TSocketRequest::ReportTimeOut() {
  lastError_ = SRequestTimeout;
  if (FireError(true, 101, lastError_)) return true;
  if (!HasOption(doShowDlgOnTimeOut)) return false;
  ErrorBox(lastError_);
  return true;
}

// Matching rests on awaitedID_: it is set to ID before the exchange, and the receiving side sets
// it to 0 once the reply is in replyList_. A signal alone is not enough; an ID still standing
// means the wait ended without its reply.
bool TSocketRequest::SendAndWaitLocked(TmList* Reply, int32_t ID) {
  timedOut_ = false;
  {
    TLock lock(idLock_);
    replyList_->Clear();
    // Set before Exchange sends anything, since a quick reply would otherwise find no ID to match
    // and be dropped.
    awaitedID_ = ID;
  }
  if (!GetConnected()) return ReportDisconnected();
  TSignalResult wait;
  {
    // The thread that waits here receives pushed messages only after the wait.
    const std::thread::id savedWaiter = waitingThread_.exchange(std::this_thread::get_id());
    // Puts the earlier value back rather than clearing it, so a wait nested in another leaves the
    // outer one marked.
    TScopeExit waiting([&] { waitingThread_ = savedWaiter; });
    wait = Exchange(HasOption(doBlockOnRequest));
  }
  if (wait == sgSignaled) {
    TmList reply(this);
    bool matched = true;
    {
      TLock lock(idLock_);
      matched = awaitedID_ == 0;
      if (matched) replyList_->MoveTo(reply);
    }
    if (!matched) return ConnectionLost();
    if (reply.ReadBoolean("RESULT", false)) {
      if (Reply) reply.MoveTo(*Reply);
      return true;
    }
    const int32_t code = reply.ReadInteger("ERRCODE", 0);
    if (code == kErrSilent) {
      // Silent, yet a reply: a caller that passes it on tells it from none.
      if (Reply) reply.MoveTo(*Reply);
      return false;
    }
    lastError_ = "ErrorCode: " + std::to_string(code) + ",  MessageCode:" + std::to_string(reply.ReadInteger("ID", 0)) +
                 "\r\nServerError:" + reply.ReadString("MSG", "");
    // A copy, because an OnError handler may run another request that overwrites lastError_ before
    // the dialog shows it.
    const std::string text = lastError_;
    if (Reply) reply.MoveTo(*Reply);
    if (!FireError(false, code, text) && HasOption(doShowDlgOnFailRequest)) ErrorBox(text);
    return false;
  }
  if (wait == sgAbandoned) {
    lastError_ = SRequestAbandoned;
    return false;
  }
  timedOut_ = true;
  if (!ReportTimeOut() && HasOption(doTimeoutException)) throw Exception(lastError_);
  return false;
}

bool TSocketRequest::ConnectionLost() {
  // A login says so in its own words; a request being destroyed says nothing.
  if (loggingIn_ || destroying_) return false;
  std::string reason = engine_ ? engine_->EndReason() : std::string();
  if (reason.empty()) reason = "the connection was closed";
  lastError_ =
      "connection to " + connectProp_->Host() + ":" + std::to_string(connectProp_->Port()) + " lost: " + reason;
  const std::string text = lastError_;
  FireError(false, 0, text);
  return false;
}

bool TSocketRequest::RawSend(TStream& InStream, TStream* OutStream, bool WaitReply) {
  RefuseHostAsCaller();
  if (destroying_) return false;
  TRequestScope scope(*this);
  // Declared after scope, so it runs before the scope ends, on exceptions too: the next request
  // finds replyList_ empty and awaitedID_ at 0.
  TScopeExit end([this] {
    TLock lock(idLock_);
    replyList_->Clear();
    awaitedID_ = 0;
  });
  InStream.SetPosition(0);
  if (!requestList_->LoadFromStream(InStream)) throw Exception("Invalid raw stream format");
  if (!WaitReply) {
    SendFrame(*requestList_);
    return true;
  }
  {
    TLock lock(idLock_);
    const int32_t id = NewID();
    awaitedID_ = id;
    // Overwrites any ID the raw stream brought, because the reply is matched against the number in
    // awaitedID_.
    requestList_->WriteInteger("ID", id);
  }
  if (!GetConnected()) return ReportDisconnected();
  // Always the wait on the wait object, whatever doBlockOnRequest says.
  const TSignalResult wait = Exchange(false);
  if (wait == sgSignaled) {
    TLock lock(idLock_);
    if (awaitedID_ != 0) return false;
    if (OutStream) replyList_->SaveToStream(*OutStream);
    return true;
  }
  // Abandoned, or a wait that could not begin: no report.
  if (wait == sgTimeout) ReportTimeOut();
  return false;
}

// ---- receiving ----

void TSocketRequest::DoReceive(TObject* aThread, std::shared_ptr<TMemoryStream> Frame) {
  if (!Frame) return;
  // A replacement from OnStream is the frame from here on.
  if (OnStream) {
    std::unique_ptr<TMemoryStream> own;
    Frame->SetPosition(0);
    OnStream(this, false, Frame.get(), own);
    if (own.get() == Frame.get()) own.release();
    if (own) Frame = std::move(own);
  }
  TMemoryStream& s = *Frame;

  if (s.Size() < 4) throw Exception("Invalid network stream format");
  s.SetPosition(0);
  const int32_t kind = s.ReadInt32();
  switch (kind) {
    case kPayloadPingText: {
      // 18 bytes are the kind (4), the text length (4), the six characters and the version (4).
      // Shorter frames, and texts of another length, are ignored without an error.
      if (s.Size() < 18) return;
      const int32_t len = s.ReadInt32();
      if (len != 6) return;
      char text[6];
      s.ReadBuffer(text, 6);
      const int32_t version = s.ReadInt32();
      if (std::string(text, 6) != kPongText) return;
      if (auto ping = pingThread_.load(); ping && pingInterval_ > 0) ping->NotifyPong();
      serverVersion_ = version;
      if (OnPong) OnPong(this, version);
      return;
    }
    case kPayloadCustomStream: {
      if (!OnReceiveCustomStream) return;
      const uint8_t* base = s.MemoryView();
      // The view starts behind the kind word: a frame of 104 bytes shows the handler 100. It ends
      // with this call, so a handler that needs the data later must copy it.
      TBufferStream view(const_cast<uint8_t*>(base) + 4, s.Size() - 4, false, false);
      OnReceiveCustomStream(this, &view);
      return;
    }
    case kPayloadMessageList: {
      auto list = std::make_unique<TmList>(this);
      if (!list->LoadFromFrame(Frame)) return;
      if (auto ping = pingThread_.load(); ping && HasOption(doResetPingOnResponse) && pingInterval_ > 0)
        ping->ResetPing();
      ProcessMsg(aThread, std::move(list));
      return;
    }
    default: throw Exception("Invalid network stream format");
  }
}

// True only when List was the awaited reply; pushes, replies with another ID and failures give
// false. A std::exception, from a push handler for instance, does not reach the caller and is at
// most shown in a dialog.
bool TSocketRequest::ProcessMsg(TObject* aThread, std::unique_ptr<TmList> List) {
  try {
    const std::string type = List->ReadString("TYPE", "");
    if (SameText(type, "BROADCAST") || SameText(type, "WAMSG") || SameText(type, "SERVERMSG")) {
      if (waitingThread_.load() == std::this_thread::get_id()) {
        // This thread waits for a reply: the push runs once that wait is over.
        std::lock_guard lock(deferredLock_);
        deferred_.push_back(TDeferred{std::move(List), aThread, std::this_thread::get_id()});
        return false;
      }
      HandlePushed(aThread, type, *List);
      return false;
    }
    const int32_t id = List->ReadInteger("ID", 0);
    {
      TLock lock(idLock_);
      // A late reply for ID 7 while 8 is awaited stops here, and replyList_ stays as it was.
      if (id != awaitedID_) return false;
      replyList_->Clear();
      List->MoveTo(*replyList_);
      awaitedID_ = 0;
    }
    // Signalled only after awaitedID_ is 0 and the lock is released: the woken thread takes
    // idLock_ next and must find the match recorded.
    waitObject_->Signal(std::string(), 0);
    return true;
  } catch (const std::exception& e) {
    if (HasOption(doShowDlgOnFailRequest)) ErrorBox(std::string("Processing error : ") + e.what());
  }
  return false;
}

void TSocketRequest::HandlePushed(TObject* aThread, const std::string& Type, TmList& List) {
  if (SameText(Type, "BROADCAST")) DoBroadCastSync(aThread, Variant(), List);
  else if (SameText(Type, "WAMSG")) DoBroadCastSyncWaitmsg(aThread, Variant(), List);
  else DoServerMsgSync(aThread, Variant(), List);
}

// Runs this thread's pushes oldest first. Each is taken out under deferredLock_ but handled
// without it, since a handler may itself wait for a reply and have ProcessMsg defer more. The
// search starts anew each time, so those are found too.
void TSocketRequest::RunDeferred() {
  for (;;) {
    TDeferred next;
    {
      std::lock_guard lock(deferredLock_);
      auto it = std::find_if(deferred_.begin(), deferred_.end(),
                             [](const TDeferred& d) { return d.waiter == std::this_thread::get_id(); });
      if (it == deferred_.end()) return;
      next = std::move(*it);
      deferred_.erase(it);
    }
    try {
      HandlePushed(next.thread, next.list->ReadString("TYPE", ""), *next.list);
    } catch (const std::exception& e) {
      if (HasOption(doShowDlgOnFailRequest)) ErrorBox(std::string("Processing error : ") + e.what());
    }
  }
}

void TSocketRequest::DoBroadCastSync(TObject* aThread, const Variant& /*Value*/, TmList& List) {
  if (!OnReceiveMsg) return;
  const Variant data = List.ReadArray("DATA", Variant::Null());
  const std::string sender = List.ReadString("SENDER", "");
  const int32_t counter = List.ReadInteger("COUNTER", 0);
  const std::string command = List.ReadString("COMMAND", "");
  const Variant dataEx = List.ReadArray("DATAEX", Variant::Null());
  OnReceiveMsg(this, aThread, sender, counter, command, data, dataEx);
}

void TSocketRequest::DoBroadCastSyncWaitmsg(TObject* aThread, const Variant& /*Value*/, TmList& List) {
  const Variant data = List.ReadArray("DATA", Variant::Null());
  const std::string sender = List.ReadString("SENDER", "");
  const std::string command = List.ReadString("COMMAND", "");
  Variant answer = Variant::Null();
  // The answer goes out even when no handler is set, so the asker gets a reply; DATA is then left
  // out.
  if (OnReceiveWaitMsg) OnReceiveWaitMsg(this, aThread, sender, command, data, answer);
  // The answer is a list of its own carrying the asker's ID; the request's
  // own list and ID counter stay untouched.
  TmList reply(this);
  reply.WriteString("USERS", sender);
  reply.WriteInteger("ID", List.ReadInteger("ID", currentID_));
  reply.WriteString("TYPE", "WARMSG");
  if (!answer.IsNull()) reply.WriteArray("DATA", answer);
  // Under RequestLock the connection is neither opened nor closed here: Open takes ConnectLock,
  // and Close would end the link the running request uses.
  const bool briefcase = HasOption(doBriefcase) && !HoldsRequestLock();
  if (briefcase) Open(true);
  SendFrame(reply);
  if (briefcase) Close();
}

void TSocketRequest::DoServerMsgSync(TObject* aThread, const Variant& /*Value*/, TmList& List) {
  if (!OnReceiveServerMsg) return;
  const Variant data = List.ReadArray("DATA", Variant::Null());
  OnReceiveServerMsg(this, aThread, List.ReadString("COMMAND", ""), data);
}

}  // namespace kv
