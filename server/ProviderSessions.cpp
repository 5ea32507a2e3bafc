// Users' database objects: made at login or taken from the session buffer,
// connected for each request or explicitly, shared through a pool or from
// external components.
#include "server/ProviderSessions.h"

#include <chrono>

#include "core/KvUtils.h"
#include "platform/app/Threads.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"
#include "platform/rtl/ScopeExit.h"
#include "server/DataObject.h"
#include "server/DataProvider.h"
#include "server/ServerProps.h"
#include "server/SessionPool.h"
#include "server/User.h"

namespace kv {

// ---- sessions on request ------------------------------------------------------------

void TkvSessionOnRequest::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TkvSessionOnRequest*>(Source);
  if (!s) return TKvServerProp::Assign(Source);
  SetEnabled(s->Enabled());
  SetTimeout(s->Timeout());
}

uint32_t TkvSessionOnRequest::CurCount() {
  TLock lock(lock_);
  return curCount_;
}

bool TkvSessionOnRequest::HoldsCurrent(TkvUser* aUser) {
  TkvServerUserOptions* options = aUser->Options();
  TLock lock(lock_);
  // The version went into the options as a signed number; casting it back lets it compare equal
  // over the whole unsigned range.
  return options->TicketHeld() != 0 && static_cast<uint32_t>(options->TicketVersion()) == version_;
}

// Takes one of maxCount_ tickets for the user, or waits for one. With maxCount_ 0 there is no
// limit: the answer is true and no ticket is recorded, so TicketHeld stays as it was.
bool TkvSessionOnRequest::GetSession(TkvUser* aUser) {
  if (maxCount_ == 0 || HoldsCurrent(aUser)) return true;
  // The main thread gets a single try, because sleeping here would hold up its message loop.
  const bool once = IsMainThread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline || aUser->GetStop()) return false;
    {
      TLock lock(lock_);
      // Asked again under the lock, since the user may have been stopped while this thread waited
      // to enter it.
      if (aUser->GetStop()) return false;
      if (curCount_ < maxCount_) {
        ++curCount_;
        aUser->Options()->SetTicketVersion(static_cast<int32_t>(version_));
        aUser->Options()->SetTicketHeld(1);
        return true;
      }
    }
    if (once) return false;
    Sleep(100);
  }
}

// Only a ticket of the current version lowers the count. Say two tickets of version 3 are out when
// ResetVersion sets version 4 and count 0: their return just clears TicketHeld, and the tickets
// given out under version 4 stay counted.
void TkvSessionOnRequest::ReturnSession(TkvUser* aUser) {
  TkvServerUserOptions* options = aUser->Options();
  if (maxCount_ == 0 || options->TicketHeld() == 0) return;
  if (HoldsCurrent(aUser)) {
    options->Exclude(nusTransaction);
    options->Exclude(nusUserConnectDB);
    TLock lock(lock_);
    // The count is unsigned, so lowering it from 0 would wrap to a huge value and block every
    // later GetSession.
    if (curCount_ > 0) --curCount_;
  }
  options->SetTicketHeld(0);
}

void TkvSessionOnRequest::Reset() {
  TLock lock(lock_);
  curCount_ = 0;
  version_ = 0;
}

// Makes all tickets given out so far stale without visiting their users: HoldsCurrent turns false
// for them through the version alone.
void TkvSessionOnRequest::ResetVersion() {
  TLock lock(lock_);
  ++version_;
  curCount_ = 0;
}

// ---- external components ---------------------------------------------------------------

TkvExternalResource::TkvExternalResource(TKvCustomDataProvider* AOwner) : TKvServerProp(AOwner), provider_(AOwner) {}

void TkvExternalResource::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TkvExternalResource*>(Source);
  if (!s) return TKvServerProp::Assign(Source);
  SetSession(s->Session());
  SetDatabase(s->Database());
  SetTransaction(s->Transaction());
}

void TkvExternalResource::SetSession(TComponent* Value) { SetComponentRef(provider_, session_, Value); }
void TkvExternalResource::SetDatabase(TComponent* Value) { SetComponentRef(provider_, database_, Value); }
void TkvExternalResource::SetTransaction(TComponent* Value) { SetComponentRef(provider_, transaction_, Value); }

// Tests all three without stopping at the first match, as the same component may be set in more
// than one place.
void TkvExternalResource::Forget(TComponent* AComponent) {
  if (session_ == AComponent) session_ = nullptr;
  if (database_ == AComponent) database_ = nullptr;
  if (transaction_ == AComponent) transaction_ = nullptr;
}

// ---- the provider's sessions ---------------------------------------------------------------

namespace {
namespace KV_UNIT {

// Makes the data object of a user's objects belong to that user.
void OwnDataObject(TkvUser* aUser) {
  if (auto* data = dynamic_cast<TKVDBDataProvider*>(aUser->DataObject.get())) data->SetUser(aUser);
}

}  // namespace KV_UNIT
}  // namespace

// The answer is the handler's wish to delay: true keeps CreateDatabase from connecting a buffered
// session. Without a handler it is false.
bool TKvCustomDataProvider::DoOnCreateDatabase(TkvUser* aUser) {
  bool delay = false;
  if (OnConnectDatabase) OnConnectDatabase(this, aUser, delay);
  return delay;
}

void TKvCustomDataProvider::DoDatabaseConnectError(TkvUser* aUser, const std::exception& E) {
  aUser->LastDBError = E.what();
  if (OnDatabaseConnectError) OnDatabaseConnectError(this, aUser, aUser->LastDBError);
}

// A pool that is set but not active does not count. ReleaseSession therefore looks at the user's
// PooledSession before it asks here.
bool TKvCustomDataProvider::GetSharedSession() const { return sessionPool_ && sessionPool_->Active(); }

// Gives the user database objects, from the buffer if it has an entry the handler accepts,
// otherwise newly made by DoCreateDatabase. A failure is reported by false, with the text in
// LastDBError for a standard exception; OnAfterConnectDatabase is raised in either case.
bool TKvCustomDataProvider::CreateDatabase(TkvUser* aUser, const std::string& aDBAlias,
                                           const std::string& aSessionName) {
  bool result = false;
  try {
    if (OnBeforeConnectDatabase) OnBeforeConnectDatabase(this, aUser);
    std::string dbName = aDBAlias.empty() ? defaultDatabase_ : databases_.Values(aDBAlias);
    bool taken = false;
    // A negative count turns the buffer off; 0 already turns it on.
    if (maxSessionBufferCount_ >= 0) {
      TLock lock(buffer_.Lock());
      auto& entries = buffer_.Entries();
      if (!entries.empty()) {
        // The entry stays at the front of the list while the handler looks at its objects through
        // the user. Acceptance removes it; refusal moves the four objects back, and a new set is
        // made below. The buffer lock is held all the while.
        TkvSessionEntry& entry = entries.front();
        aUser->Session = std::move(entry.Session);
        aUser->Database = std::move(entry.Database);
        aUser->Transaction = std::move(entry.Transaction);
        aUser->DataObject = std::move(entry.DataObject);
        KV_UNIT::OwnDataObject(aUser);
        bool ok = true;
        if (OnSessionBuffer) {
          try {
            // False tells the handler that the objects are leaving the buffer; AddSessionBuffer
            // passes true. A handler that throws counts as a refusal.
            OnSessionBuffer(this, aUser, false, ok);
          } catch (...) { ok = false; }
        }
        if (ok) {
          // The user owns the objects from here on, whatever connecting does.
          entries.pop_front();
          taken = true;
          result = true;
          // The handler is asked first, so it runs even when autoConnect_ is off. If connecting
          // throws, the outer catch turns the result to false, but the user keeps the objects.
          if (!DoOnCreateDatabase(aUser) && autoConnect_ && !OpenSessionOnRequest())
            ConnectSession(aUser, aUser->Database.get(), aUser->Session.get(), aUser->Transaction.get());
        } else {
          entry.Session = std::move(aUser->Session);
          entry.Database = std::move(aUser->Database);
          entry.Transaction = std::move(aUser->Transaction);
          entry.DataObject = std::move(aUser->DataObject);
        }
      }
    }
    if (!taken) {
      if (OnResolveDatabaseName) OnResolveDatabaseName(this, aUser, aDBAlias, dbName);
      DoCreateDatabase(aUser, dbName, aSessionName);
      // One of the three is enough, as not every kind of database access needs all of them.
      result = aUser->Session || aUser->Database || aUser->Transaction;
    }
  } catch (const std::exception& E) {
    aUser->LastDBError = E.what();
    result = false;
  } catch (...) { result = false; }
  Quietly([&] {
    if (OnAfterConnectDatabase) OnAfterConnectDatabase(this, aUser);
  });
  return result;
}

// aType matters only with a shared pool, where it tells whether a request may start on a fresh
// item.
bool TKvCustomDataProvider::RequestSession(TkvUser* aUser, const std::string& aType) {
  if (GetSharedSession()) return CreateSharedDatabase(aUser, aType);
  try {
    return CreateDatabase(aUser, aUser->DatabaseName, aUser->SessionName);
  } catch (...) { return false; }
}

// A user without an item borrows one, unless the request would only end a transaction. A user with
// an item may go on only while its transaction is open; otherwise the request fails once, and the
// next one starts without an item.
bool TKvCustomDataProvider::CreateSharedDatabase(TkvUser* aUser, const std::string& aType) {
  if (!sessionPool_) return false;
  if (!aUser->PooledSession) {
    if (aType == "COMMIT" || aType == "ROLLBACK") return false;  // no transaction to end
    sessionPool_->AssignUserSession(aUser);
    return aUser->PooledSession != nullptr;
  }
  if (sessionPool_->InTransaction(aUser)) return true;
  // The pool's time-out ended the transaction: the item goes back.
  sessionPool_->BackUserSession(aUser);
  return false;
}

void TKvCustomDataProvider::BackUserSession(TkvUser* aUser) {
  if (sessionPool_ && aUser->PooledSession) sessionPool_->BackUserSession(aUser);
}

void TKvCustomDataProvider::ReleaseSession(TkvUser* aUser, bool aClear) {
  // A pooled item goes back to its pool even when the pool was stopped
  // meanwhile: its objects are the item's, not the user's.
  if (aUser->PooledSession && sessionPool_) {
    sessionPool_->NotifyDisconnect(aUser);
    aUser->PooledSession = nullptr;
    return;
  }
  // Nothing was made for this user, so the disconnect handler is not raised either.
  if (!aUser->Database && !aUser->Session && !aUser->Transaction) return;
  if (GetSharedSession()) return;
  bool close = true;
  Quietly([&] {
    if (OnDisconnectDatabase) OnDisconnectDatabase(this, aUser, close);
  });
  if (sessionOnRequest_.Enabled()) {
    // Without a ticket there is no connection to close here. The order matters: closing first
    // means the next user gets the ticket only after this connection has been dealt with.
    if (aUser->Options()->TicketHeld() != 0) {
      CloseSession(aUser, false);
      sessionOnRequest_.ReturnSession(aUser);
    }
    return;
  }
  // The handler's answer counts only when the objects are kept: with aClear they are released
  // through ClearSessions whatever it says.
  if (!aClear && close) DoDisconnectSession(aUser);
  if (aClear) aUser->ClearSessions();
}

bool TKvCustomDataProvider::OpenSession(TkvUser* aUser, bool aWait) {
  bool took = false;
  if (aWait && sessionOnRequest_.Enabled()) {
    const bool held = aUser->Options()->TicketHeld() != 0;
    if (!sessionOnRequest_.GetSession(aUser)) return false;
    // Remembers whether this very call took the ticket. TicketHeld is read again because
    // GetSession also succeeds without one when there is no limit.
    took = !held && aUser->Options()->TicketHeld() != 0;
  }
  if (!aUser->GetStop()) return DoOpenSession(aUser);
  // The user was stopped during the wait. A ticket taken just now goes back; one held from before
  // is left to whoever closes that session.
  if (took) sessionOnRequest_.ReturnSession(aUser);
  return false;
}

// Disconnects before giving the ticket back, so that the count still covers the connection while
// it closes. Callers that return the ticket themselves pass false for aReturn.
void TKvCustomDataProvider::CloseSession(TkvUser* aUser, bool aReturn) {
  Quietly([&] { DoCloseSession(aUser); });
  if (aReturn && sessionOnRequest_.Enabled()) sessionOnRequest_.ReturnSession(aUser);
}

bool TKvCustomDataProvider::DoOpenSession(TkvUser* aUser) {
  if (aUser->GetStop()) return false;
  if (OnBeforeConnectDatabase) OnBeforeConnectDatabase(this, aUser);
  bool result = false;
  Quietly([&] {
    // Checked a second time because the handler above may take long enough for the user to be
    // stopped meanwhile.
    if (!aUser->GetStop()) {
      ConnectSession(aUser, aUser->Database.get(), aUser->Session.get(), aUser->Transaction.get());
      // Reached only when ConnectSession returned normally, so OnAfterConnectDatabase is raised
      // here for a success alone, unlike in CreateDatabase.
      result = true;
    }
  });
  if (result && OnAfterConnectDatabase) OnAfterConnectDatabase(this, aUser);
  return result;
}

void TKvCustomDataProvider::DoCloseSession(TkvUser* aUser) {
  bool close = true;
  if (OnDisconnectDatabase) OnDisconnectDatabase(this, aUser, close);
  DoDisconnectSession(aUser);  // whatever the handler answers
}

void TKvCustomDataProvider::DoDisconnectSession(TkvUser* aUser) {
  WaitGraceTime(aUser);
  DisconnectSession(aUser, aUser->Database.get(), aUser->Session.get(), aUser->Transaction.get());
}

// Lets the running request of a stopped user finish before its connection is taken away. The wait
// lasts graceTime_ seconds at most and also ends when the server stops listening; a user who is
// not stopped is disconnected without delay.
void TKvCustomDataProvider::WaitGraceTime(TkvUser* aUser) {
  // A request of the user running on this very thread cannot end meanwhile.
  if (!aUser->GetStop() || graceTime_ == 0 || aUser->ParsingOnThisThread()) return;
  TKavlon* server = aUser->Server();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceTime_);
  while (server && server->State() == ssListening) {
    // Sleeps before the first look at Busy, so even an idle user costs one 10 ms pause while the
    // server listens.
    Sleep(10);
    if (!aUser->Busy() || std::chrono::steady_clock::now() > deadline) break;
  }
}

void TKvCustomDataProvider::EndUserSession(TkvUser* aUser) {
  TkvServerUserOptions* options = aUser->Options();
  if (!options->HasOne({nusTransaction, nusUserConnectDB})) return;
  Quietly([&] {
    // The rollback needs the connection, so it comes before CloseSession.
    if (options->Has(nusTransaction)) RollBack(aUser);
  });
  CloseSession(aUser, false);
  // Called directly rather than through aReturn, which would skip it if sessions on request had
  // been disabled since the ticket was taken.
  sessionOnRequest_.ReturnSession(aUser);
  // ReturnSession drops these flags only along with a current ticket, so they are cleared here for
  // the other cases.
  options->ExcludeAll({nusTransaction, nusUserConnectDB});
}

bool TKvCustomDataProvider::AssignExternal(TkvUser* aUser) {
  bool done = false;
  if (OnGetCustomSession) OnGetCustomSession(this, aUser, done);
  // A handler that sets done has supplied the session itself, and the external components are not
  // used.
  if (done || !externalResource_.Enabled()) return done;
  // Shared components: the user does not free them (its SharedObjects flag).
  aUser->SharedObjects = true;
  // SharedObjects has to be set before this: if ConnectSession throws, the user is already marked
  // as not owning these components.
  aUser->Session.reset(externalResource_.Session());
  aUser->Database.reset(externalResource_.Database());
  aUser->Transaction.reset(externalResource_.Transaction());
  ConnectSession(aUser, aUser->Database.get(), aUser->Session.get(), aUser->Transaction.get());
  return true;
}

// ---- the session buffer -------------------------------------------------------------------------

void TKvCustomDataProvider::PrepareSessionBuffer(TObject*) { buffer_.Lock().Enter(); }

// Leaves the lock that PrepareSessionBuffer entered, so the two calls belong in pairs on one
// thread. In between, other threads wait wherever they use the buffer.
void TKvCustomDataProvider::UnprepareSessionBuffer() { buffer_.Lock().Leave(); }

// Moves the user's objects into the buffer for a later CreateDatabase. On each early return the
// user keeps them and stays responsible for them.
void TKvCustomDataProvider::AddSessionBuffer(TkvUser* aUser) {
  // Shared components and a pool's objects are not ours to keep.
  if (maxSessionBufferCount_ < 0 || aUser->SharedObjects || aUser->PooledSession) return;
  bool ok = true;
  if (OnSessionBuffer) OnSessionBuffer(this, aUser, true, ok);
  if (!ok || !aUser->DataObject) return;
  // Objects still inside a transaction are not handed to the next user.
  try {
    // Asks both the user's flag and the database. If the question itself throws, the state is
    // unknown and the objects are not kept.
    if (aUser->Options()->Has(nusTransaction) || isInTransaction(aUser)) return;
  } catch (...) { return; }
  // Entered only now, so that the handler and the transaction check do not hold up other threads.
  TLock lock(buffer_.Lock());
  TkvSessionEntry entry;
  entry.Session = std::move(aUser->Session);
  entry.Database = std::move(aUser->Database);
  entry.Transaction = std::move(aUser->Transaction);
  entry.DataObject = std::move(aUser->DataObject);
  // The user may be gone before the entry is used again; OwnDataObject sets the next one.
  if (auto* data = dynamic_cast<TKVDBDataProvider*>(entry.DataObject.get())) data->SetUser(nullptr);
  buffer_.Entries().push_back(std::move(entry));
}

void TKvCustomDataProvider::ClearSessionBuffer() {
  TLock lock(buffer_.Lock());
  for (TkvSessionEntry& entry : buffer_.Entries()) {
    // There is no user at this point, so DisconnectSession has to cope with a null one. Each entry
    // has its own Quietly call, and the list is emptied only after the loop.
    Quietly([&] { DisconnectSession(nullptr, entry.Database.get(), entry.Session.get(), entry.Transaction.get()); });
  }
  buffer_.Entries().clear();
}

int32_t TKvCustomDataProvider::SessionBufferCount() {
  TLock lock(buffer_.Lock());
  return static_cast<int32_t>(buffer_.Entries().size());
}

// Called with true when the server opens and with false when it closes. Either way the tickets
// start again from zero, and an active shared pool is told last, after the databases have been
// prepared or the buffer emptied.
void TKvCustomDataProvider::NotifyServer(bool aOpening) {
  sessionOnRequest_.Reset();
  if (aOpening) {
    // Counts down because Delete moves the later lines up; going forward would skip one after each
    // removal.
    for (int32_t i = databases_.Count() - 1; i >= 0; --i) {
      const std::string line = databases_.Strings(i);
      // Splits at the first equals sign only: " main = a=b " becomes "main=a=b", while "main=" and
      // a line without the sign are removed.
      const size_t eq = line.find('=');
      const std::string name = eq == std::string::npos ? "" : Trim(line.substr(0, eq));
      const std::string value = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
      if (name.empty() || value.empty()) databases_.Delete(i);
      else databases_.Put(i, name + "=" + value);
    }
    PrepareServer();
  } else {
    TLock lock(buffer_.Lock());
    buffer_.Entries().clear();
  }
  if (GetSharedSession()) sessionPool_->NotifyServer(this, aOpening);
}

// ---- published properties -----------------------------------------------------------

namespace {
// Runs during static initialisation, which registers the classes without a call from elsewhere.
// The default of -1 for MaxSessionBufferCount leaves the buffer off, and 0 for MaxCount sets no
// limit on sessions.
[[maybe_unused]] const bool sessPropsRegistered = [] {
  RegisterClass<TkvSessionOnRequest>("TkvSessionOnRequest", "TKvServerProp")
      .Bool("Enabled", &TkvSessionOnRequest::Enabled, &TkvSessionOnRequest::SetEnabled, false)
      .Int64("MaxCount", &TkvSessionOnRequest::MaxCount, CardinalSetter(&TkvSessionOnRequest::SetMaxCount), 0)
      .Int64("Timeout", &TkvSessionOnRequest::Timeout, CardinalSetter(&TkvSessionOnRequest::SetTimeout), 20);
  RegisterClass<TkvExternalResource>("TkvExternalResource", "TKvServerProp")
      .Bool("Enabled", &TkvExternalResource::Enabled, &TkvExternalResource::SetEnabled, false)
      .Component("Session", &TkvExternalResource::Session, &TkvExternalResource::SetSession)
      .Component("Database", &TkvExternalResource::Database, &TkvExternalResource::SetDatabase)
      .Component("Transaction", &TkvExternalResource::Transaction, &TkvExternalResource::SetTransaction);
  RegisterClass<TKvDataProvider>("TKvDataProvider", "TKVBase")
      .String("DefaultDatabase", &TKvCustomDataProvider::DefaultDatabase, &TKvCustomDataProvider::SetDefaultDatabase)
      .Bool("FailOnNoRecordToEdit", &TKvCustomDataProvider::FailOnNoRecordToEdit,
            &TKvCustomDataProvider::SetFailOnNoRecordToEdit, true)
      .Int64("SweepInterval", &TKvCustomDataProvider::SweepInterval,
             CardinalSetter(&TKvCustomDataProvider::SetSweepInterval), 0)
      .Int("MaxSessionBufferCount", &TKvCustomDataProvider::MaxSessionBufferCount,
           &TKvCustomDataProvider::SetMaxSessionBufferCount, -1)
      .Component("SessionPool", &TKvCustomDataProvider::SessionPool, &TKvCustomDataProvider::SetSessionPool)
      .Int64("GraceTime", &TKvCustomDataProvider::GraceTime, CardinalSetter(&TKvCustomDataProvider::SetGraceTime), 5)
      .Bool("AutoConnect", &TKvCustomDataProvider::AutoConnect, &TKvCustomDataProvider::SetAutoConnect, true)
      .Persistent("SessionOnRequest", &TKvCustomDataProvider::SessionOnRequest)
      .Persistent("ExternalResource", &TKvCustomDataProvider::ExternalResource);
  return true;
}();
}  // namespace

}  // namespace kv
