// Construction, properties and the engine binding of the socket request.
#include "client/Request.h"

#include <chrono>

#include "client/DatasetMan.h"
#include "client/MsgQueue.h"
#include "client/PingThread.h"
#include <thread>

#include "core/DatasetPacket.h"
#include "core/ThreadModels.h"
#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

KV_DEFINE_ENUM_INFO(TkvSocketState, stIdle, stLogin, stConnected, stClose)

std::function<std::unique_ptr<TkvPingThread>(TSocketRequest*)> TSocketRequest::PingThreadFactory =
    DefaultPingThreadFactory;
std::function<std::unique_ptr<TMsgQueue>(TSocketRequest*)> TSocketRequest::MsgQueueFactory = DefaultMsgQueueFactory;

namespace {
// The platform's short date format of this build.
constexpr const char* kShortDateFormat = "yyyy-mm-dd";
}  // namespace

TSocketRequest::TSocketRequest(TComponent* AOwner) : TCustomRequest(AOwner), dateFormat_(kShortDateFormat) {
  // Written straight to the field, because SetOptions also reaches waitObject_, which is created
  // only further down.
  options_ = TRequestOptions{doBlockOnRequest};
  serverLock_ = std::make_unique<TServerLock>(this);
  connectProp_ = std::make_unique<TkvClientConnectProp>(this);
  loginParams_ = std::make_unique<TkvParams>();
  linkOption_ = std::make_unique<TkvLinkOption>(this);
  waitObject_ = std::make_unique<TWaitThread>();
  waitObject_->SetInThread(false);
  bridge_ = std::make_unique<TBridgeEngine>(this);
  CreateWork();
}

// The order matters: requests drain first, then the lock thread is shut down, and the connection
// closes while engine_ is still set. The engine is not owned, so it is only let go, whereas the
// work object is stopped and freed.
TSocketRequest::~TSocketRequest() {
  // No lock renewal starts from here on; one under way ends with the other
  // requests below, and only then is the thread joined.
  if (TServerLockThread* renewer = serverLock_->LockThread()) renewer->StopThread();
  // TRequest's destructor has already waited by now; with scopes_ at 0 this second call passes
  // straight through.
  WaitForRequests();
  serverLock_->Shutdown();
  // An exception leaving a destructor would end the program, so a failing disconnect is swallowed.
  Quietly([&] { SetConnected(false); });
  if (engine_) {
    engine_->SetOwner(nullptr);
    engine_->RemoveFreeNotification(this);
    engine_ = nullptr;
  }
  if (work_) work_->Stop();
  work_.reset();
  DropPingAndQueue();
  waitObject_.reset();
}

void TSocketRequest::WaitForRequests() {
  destroying_ = true;
  {
    TLock lock(idLock_);
    if (awaitedID_ != 0) awaitedID_ = -1;
  }
  // A request still running ends with its reply or its time-out.
  while (scopes_ > 0) {
    // The main thread must keep handling messages here, since a running request may need it to
    // finish. It does so in slices of 50 ms, sleeping 1 ms whenever nothing was processed, and
    // then checks again whether the application still runs.
    if (Application().IsMainThread() && Application().Running()) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (scopes_ > 0 && std::chrono::steady_clock::now() < end)
        if (!Application().ProcessMessages()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void TSocketRequest::CreateWork() { work_ = CreateThreadedWork(threadModel_, TWorkCreator::Client, threadCount_); }

bool TSocketRequest::GetConnected() {
  // While the component is being written out it reports false, the default registered for
  // Connected below, so a live connection does not show up in the saved properties.
  if (ComponentState().Contains(csWriting)) return false;
  TClientEngine* road = Road();
  return road ? road->DoGetConnected() : false;
}

void TSocketRequest::SetOptions(TRequestOptions Value) {
  TCustomRequest::SetOptions(Value);
  waitObject_->SetInThread(Value.Contains(doThreadWait));
}

void TSocketRequest::SetClientEngine(TClientEngine* Value) {
  // Setting the same engine again is accepted even while connected, because this test comes before
  // the connection check.
  if (Value == engine_) return;
  if (GetConnected()) throw KvException("Kavlon: Can not change engine on active connection (SetClientEngine)");
  if (engine_) {
    engine_->SetOwner(nullptr);
    // The progress handler captures this request, so it has to go before the old engine is
    // released to live on by itself.
    engine_->Reader().OnProgress = nullptr;
    engine_->RemoveFreeNotification(this);
  }
  engine_ = Value;
  if (engine_) {
    engine_->SetOwner(this);
    // Asks the engine to report its destruction, which arrives in Notification and clears engine_
    // there.
    engine_->FreeNotification(this);
    CheckEngineProgress();
  }
}

void TSocketRequest::CheckEngineProgress() {
  if (!engine_) return;
  engine_->Reader().OnProgress = [this](int32_t aCur, int32_t aTotal) {
    // OnProgress is looked up at each call, so a handler assigned or removed after the engine was
    // bound takes effect at once.
    if (OnProgress) OnProgress(static_cast<uint32_t>(aCur), static_cast<uint32_t>(aTotal));
  };
}

void TSocketRequest::Notification(TComponent* AComponent, TOperation Operation) {
  TCustomRequest::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent == engine_) {
    // The engine is going: close through it while it still stands, then forget it.
    Quietly([&] { SetConnected(false); });
    engine_ = nullptr;
  }
}

void TSocketRequest::SetThreadModel(TkvThreadModel Value) {
  // The same model is a no-op only while a work object exists; without one, the code goes on and
  // builds it.
  if (Value == threadModel_ && work_) return;
  if (GetConnected()) throw KvException("Kavlon: Can not change thread model on connected (SetThreadModel)");
  if (work_) work_->Stop();
  work_.reset();
  // Must be set before CreateWork, which reads the model from this field.
  threadModel_ = Value;
  CreateWork();
}

void TSocketRequest::SetThreadCount(int32_t Value) {
  if (Value < 1) throw KvException("Kavlon: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
  threadCount_ = Value;
}

void TSocketRequest::SetPingInterval(int32_t Value) {
  if (GetConnected()) throw KvException("Kavlon: Pinginterval can not be changed on Active(SetPingInterval)");
  pingInterval_ = Value;
}

void TSocketRequest::SetLinkOption(TkvLinkOption* Value) {
  if (GetConnected()) throw Exception("Can not change LinkOption on connected state");
  linkOption_->Assign(Value);
}

void TSocketRequest::PostChanges() {
  for (int32_t i = 0; i < GetDatasetCount(); ++i) GetDatasets(i)->PostChanges(true);
}

bool TSocketRequest::UpdateServerFromDeltaStream(TStream& Stream) {
  TRequestScope scope(*this);
  return TCustomRequest::UpdateServerFromDeltaStream(Stream);
}

bool TSocketRequest::LoadDatasetFromStream(TDataSet* Dataset, TStream& Stream) {
  return LoadDBFromStream(Dataset, Stream, Dataset->FieldDefs()->Count() == 0);
}

void TSocketRequest::EnableBriefcase() {
  // Closes the lasting connection first; once the option is in, each outermost TRequestScope opens
  // and closes a connection of its own.
  Close();
  TRequestOptions o = Options();
  o.Include(doBriefcase);
  SetOptions(o);
}

void TSocketRequest::DisableBriefcase() {
  TRequestOptions o = Options();
  // The reverse of EnableBriefcase: scopes stop opening connections once the option is gone, so a
  // lasting one is opened afterwards.
  o.Exclude(doBriefcase);
  SetOptions(o);
  Open(true);
}

void TSocketRequest::Synchronize(const TWorkEvent& Method, const Variant& Value, TObject* Obj) {
  work_->AddRequestSync(this, Method, Value, Obj, true);
}

// Needs no lock: only the calling thread ever stores its own id here, so the answer cannot change
// while it is being used.
bool TSocketRequest::HoldsRequestLock() const { return requestOwner_.load() == std::this_thread::get_id(); }

void TSocketRequest::EnterRequest() {
  requestLock_.Enter();
  // The depth is a plain integer guarded by requestLock_. Only the first entry records the owner;
  // a nested one just raises the count.
  if (requestDepth_++ == 0) requestOwner_ = std::this_thread::get_id();
}

void TSocketRequest::LeaveRequest() {
  // Going from depth 2 to 1 keeps the owner, from 1 to 0 clears it. Both happen before the lock is
  // released, as afterwards another thread may already have written its own id and depth. The
  // result is kept in a local for the same reason.
  const bool outermost = --requestDepth_ == 0;
  if (outermost) requestOwner_ = std::thread::id();
  requestLock_.Leave();
  // Pushed messages that reached this thread during its wait, now that it is over.
  if (outermost) RunDeferred();
}

TRequestScope::TRequestScope(TSocketRequest& aRequest) : request_(aRequest) {
  // Counted before anything else, so that WaitForRequests also sees a scope that is still
  // connecting or waiting for the lock.
  ++request_.scopes_;
  try {
    // A nested scope on this thread must not connect, since ConnectLock comes before RequestLock;
    // the outer scope has already done so. During the login the connection is just being made, so
    // opening again is left out too.
    briefcase_ = !request_.HoldsRequestLock() && request_.HasOption(doBriefcase) && request_.State() != stLogin;
    if (briefcase_) request_.Open(true);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the count is given back here;
    // otherwise WaitForRequests would never end.
    --request_.scopes_;
    throw;
  }
  request_.EnterRequest();
  ++request_.busy_;
}

// Undoes the constructor in reverse. The briefcase connection is closed only after RequestLock is
// left, to keep the lock order, and a failing close is swallowed.
TRequestScope::~TRequestScope() {
  --request_.busy_;
  request_.LeaveRequest();
  if (briefcase_) {
    Quietly([&] { request_.Close(); });
  }
  // Last: a request being destroyed waits for this count, then goes.
  --request_.scopes_;
}

namespace {
// The initialiser runs the registration during static initialisation, before any code looks the
// classes up by name in main; the constant itself is never read.
[[maybe_unused]] const bool requestRegistered = [] {
  RegisterClass<TClientEngine>("TClientEngine", "TKVBase");
  RegisterClass<TSocketRequest>("TSocketRequest", "TCustomRequest");
  // The defaults given here repeat the initial values of the fields, such as 5 for TimeOut, -11
  // for WaitCursor and 40960 for BulkPacketSize, so a change belongs in both places. The two sizes
  // are unsigned 32-bit and go through Int64, because a value such as 4294967295 does not fit a
  // signed 32-bit integer.
  RegisterClass<TRequest>("TRequest", "TSocketRequest")
      .Persistent("ConnectProp", &TSocketRequest::ConnectProp)
      .Persistent("LinkOption", &TSocketRequest::LinkOption)
      .Persistent("ServerLock", &TSocketRequest::ServerLock)
      .Component("ClientEngine", &TSocketRequest::ClientEngine, &TSocketRequest::SetClientEngine)
      .Enum("ThreadModel", &TSocketRequest::ThreadModel, &TSocketRequest::SetThreadModel, tmSingleSession)
      .Int("ThreadCount", &TSocketRequest::ThreadCount, &TSocketRequest::SetThreadCount, 1)
      .Int("TimeOut", &TSocketRequest::TimeOut, &TSocketRequest::SetTimeOut, 5)
      .Int("WaitCursor", &TSocketRequest::WaitCursor, &TSocketRequest::SetWaitCursor, -11)
      .Int64(
          "BulkPacketSize", &TSocketRequest::BulkPacketSize,
          [](TSocketRequest* r, int64_t v) { r->SetBulkPacketSize(static_cast<uint32_t>(v)); }, 40960)
      .Int64(
          "MinCompressSize", &TSocketRequest::MinCompressSize,
          [](TSocketRequest* r, int64_t v) { r->SetMinCompressSize(static_cast<uint32_t>(v)); }, 0)
      .Int("PingInterval", &TSocketRequest::PingInterval, &TSocketRequest::SetPingInterval, 0)
      .Set("Options", &TSocketRequest::Options, &TSocketRequest::SetOptions, TRequestOptions{doBlockOnRequest})
      .Bool("Connected", &TSocketRequest::GetConnected, &TSocketRequest::SetConnected, false)
      .String("AAbout_Kavlon", &TSocketRequest::AAbout_Kavlon, &TSocketRequest::SetAbout, TKVBase::GetVersion())
      .Stored(false);
  return true;
}();
}  // namespace

}  // namespace kv
