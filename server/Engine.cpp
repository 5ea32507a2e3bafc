#include "server/Engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CompactHeap.h"
#include "core/HeadStream.h"
#include "core/MemoryTrim.h"
#include "platform/app/Application.h"
#include "platform/app/Threads.h"
#include "platform/rtl/ScopeExit.h"
#include "server/Broadcast.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/TempFiles.h"
#include "server/User.h"

namespace kv {

namespace {

// The piece size of the send road: the segment size when segmenting, else
// 8192; a size that is 0 or does not fit an int32 becomes 8192 too.
int32_t PieceSize(TKvPacketOptions* aOptions) {
  uint32_t size = aOptions->UseSegmentPacket() ? aOptions->SegmentPacketSize() : 8192;
  if (size == 0 || size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return 8192;
  return static_cast<int32_t>(size);
}

// Finishes a logged-in user on its worker: OnDisconnect, channel removal,
// then the server parks or frees it.
void FinishDisconnect(TKavlonBase* aServer, const std::shared_ptr<TkvUser>& aUser) {
  Quietly([&] {
    if (aServer->OnDisconnect) aServer->OnDisconnect(aServer, aUser.get());
    if (aServer->HasOption(soExtendedMsg) && !aServer->HasOption(soNoUserList) && !aUser->SubLink() && aUser->MsgItem &&
        aServer->MsgEx()) {
      aServer->MsgEx()->Delete(aUser->MsgItem, aUser.get());
      aUser->MsgItem = nullptr;
    }
  });
  Quietly([&] { aServer->FinalizeUser(aUser.get()); });
}

// The queued finish of a user. It runs once: on the worker, or where the
// model drops the call unrun (a model that refuses calls, or one that stops
// with calls queued), so that no user misses its finish. Dropped by a
// closing server, it runs once that server's workers are joined.
struct TFinishOnce {
  std::shared_ptr<TkvUser> user;
  std::atomic<bool> done{false};
  void Run() {
    if (done.exchange(true)) return;
    // The user's own link to the server: cleared when the server goes.
    if (TKavlonBase* server = user->Server()) FinishDisconnect(server, user);
  }
  ~TFinishOnce() {
    if (done.load()) return;
    TKavlonBase* server = user->Server();
    if (!server) return;
    server->RunAfterWorkers([u = user] {
      if (TKavlonBase* s = u->Server()) FinishDisconnect(s, u);
    });
  }
};

// The pause between two pieces of one message: it keeps one large reply from
// holding the thread to itself, and runs no other work inside the send. A
// worker lets the other threads run (the socket already waits while it takes
// nothing). On the main thread the socket queues what it cannot take at once
// and the main loop writes it between its other events, so the rest of the
// frame goes out as loop continuations; the frame's bytes stay together in
// that queue, since nothing else is written under the user's send lock.
void PieceYield() {
  if (!Application().IsMainThread()) std::this_thread::yield();
}

}  // namespace

TKavlonEngine::TKavlonEngine(TComponent* AOwner) : TKVBase(AOwner) {}

TKavlonEngine::~TKavlonEngine() = default;

void TKavlonEngine::WaitClosing(std::mutex& aLock, std::vector<std::weak_ptr<TkvUser>>& aClosing) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool pending;
    {
      std::lock_guard lock(aLock);
      std::erase_if(aClosing, [](const std::weak_ptr<TkvUser>& w) {
        std::shared_ptr<TkvUser> u = w.lock();
        return !u || u->Finalized();
      });
      pending = !aClosing.empty();
    }
    if (!pending || std::chrono::steady_clock::now() > deadline) return;
    if (Application().IsMainThread()) Application().CheckSynchronize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TKavlonEngine::CloseEngine() {
  Quietly([&] {
    if (server_ && server_->State() == ssListening) server_->Close();
  });
  Quietly([&] { DoActive(false); });
}

TKavlon* TKavlonEngine::KavlonServer() const { return dynamic_cast<TKavlon*>(server_); }

std::shared_ptr<TkvUser> TKavlonEngine::CreateUser(TObject* aListener, TObject* aSocket) {
  TKavlon* server = KavlonServer();
  if (!server) throw EInvalidCast("Invalid class typecast");
  std::shared_ptr<TkvUser> user = server->UserClass ? server->UserClass(server, aListener, aSocket)
                                                    : std::allocate_shared<TkvUser>(TCompactAllocator<TkvUser>(), server,
                                                                                    aListener, aSocket);
  user->AfterCreate();
  return user;
}

void TKavlonEngine::InitConnect(TkvUser* aUser) {
  if (server_) server_->InitConnect(aUser);
}

void TKavlonEngine::Adduser(TkvUser* aUser) {
  if (server_) server_->AddUser(aUser);
}

void TKavlonEngine::Removeuser(TkvUser* aUser) {
  if (server_) server_->RemoveUser(aUser);
}

bool TKavlonEngine::DoConnect(TkvUser* aUser) {
  bool accept = true;
  if (server_ && server_->OnAccept) server_->OnAccept(aUser, accept);
  if (!accept) aUser->Disconnect();
  return accept;
}

void TKavlonEngine::CloseUser(TkvUser* aUser) {
  TKavlonBase* server = server_;
  if (!server || !aUser) return;
  std::shared_ptr<TkvUser> keep = server->UserRef(aUser);
  aUser->SetStop(true);
  if (!aUser->Loggedin()) {
    // A user that lost its logged-in flag may still be listed.
    Quietly([&] { server->DeleteUSer(aUser); });
    server->FinalizeUser(aUser);
    return;
  }
  Quietly([&] {
    Quietly([&] {
      server->DeleteUSer(aUser);
      aUser->SetConnection(nullptr);
    });
    if (server->OnUserLogout) server->OnUserLogout(server, aUser);
    TThreadedWork* work = aUser->Works();
    if (work && keep) {
      auto finish = std::make_shared<TFinishOnce>();
      finish->user = keep;
      work->AddRequest(
          aUser, [finish](TObject*, const Variant&, TObject*) { finish->Run(); }, Variant(), nullptr, false);
    } else if (keep) {
      FinishDisconnect(server, keep);
    }
    server->WaitDisconnect(aUser);
  });
}

void TKavlonEngine::ActionOnDisconnect(const std::shared_ptr<TkvUser>& aUser) {
  if (server_ && aUser) FinishDisconnect(server_, aUser);
}

void TKavlonEngine::DisconnectAll() {
  if (!server_) return;
  // Disconnect outside the list lock: a user's close handling takes its parse
  // lock, and a login holds that lock while it lists the user.
  TkvUserList users;
  server_->GetUnlockedUserList(users);
  for (auto it = users.rbegin(); it != users.rend(); ++it)
    if (*it) (*it)->Disconnect();
}

void TKavlonEngine::ListLock() {
  if (ownListLocking_.load()) listLock_.Enter();
}

void TKavlonEngine::ListUnLock() {
  if (ownListLocking_.load()) listLock_.Leave();
}

bool TKavlonEngine::SendData(TkvUser* aUser, TStream* aStream, bool aWithLength) {
  if (!server_ || !aUser || !aStream) return false;
  TKvPacketOptions* options = server_->PacketOptions();
  if (options->TempFileUsuage() == tfuOnDemand && aStream->Size() >= options->TempFileRequestSize()) {
    try {
      std::string name;
      std::unique_ptr<TFileObject> file = kvCreateTempFile(options->PreparedFolder(), aUser->Id(), name);
      file->CopyFrom(*aStream, 0);
      return SendFileData(aUser, file.get(), aWithLength);
    } catch (...) { return false; }
  }
  return SendDirect(aUser, aStream, aWithLength);
}

bool TKavlonEngine::SendFileData(TkvUser* aUser, TStream* aStream, bool aWithLength) {
  if (!server_ || !aUser || !aStream) return false;
  return SendDirect(aUser, aStream, aWithLength);
}

bool TKavlonEngine::SendDirect(TkvUser* aUser, TStream* aStream, bool aWithLength) {
  if (aUser->GetStop()) return true;
  bool result = false;
  bool refused = false;
  int64_t sentSize = 0;
  {
    TLock lock(aUser->SendLock());
    try {
      aStream->SetPosition(0);
      const std::unique_ptr<TStream> replaced = server_->DoStream(aUser, true, *aStream);
      TStream* dest = replaced ? replaced.get() : aStream;
      const bool framed = lengthPrefix_ && aWithLength;
      const int64_t size = dest->Size();
      if (framed && size > std::numeric_limits<int32_t>::max() - 4) {
        // The length would not fit its field: refuse before writing anything.
        refused = true;
      } else {
        aUser->SetSending(true);
        THeadStream head(dest, false);
        if (framed) head.ResetHead(static_cast<int32_t>(size + 4));
        result = SendCommonStream(aUser, &head);
        sentSize = size;
      }
    } catch (...) { result = false; }
    aUser->SetSending(false);
    if (result) NoteReplySent(sentSize);
  }
  if (!result && !refused && !aUser->GetStop()) aUser->Disconnect();
  return result;
}

bool TKavlonEngine::SendCommonStream(TkvUser* aUser, TStream* aStream) {
  if (!server_) return false;
  try {
    TKvPacketOptions* options = server_->PacketOptions();
    const int32_t piece = PieceSize(options);
    const bool pause = options->UseSegmentPacket();
    aStream->SetPosition(0);
    const int64_t total = aStream->Size();
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(piece, std::max<int64_t>(total, 1))));
    while (!aUser->GetStop()) {
      const int64_t rest = total - aStream->Position();
      if (rest <= piece) {
        if (rest > 0) {
          aStream->ReadBuffer(buffer.data(), rest);
          if (!DoSendData(aUser, buffer.data(), static_cast<int32_t>(rest))) return false;
        }
        break;
      }
      aStream->ReadBuffer(buffer.data(), piece);
      if (!DoSendData(aUser, buffer.data(), piece)) return false;
      // Pacing goes between the pieces of one message, never after the last.
      if (pause) PieceYield();
    }
    return true;
  } catch (...) { return false; }
}

bool TKavlonEngine::SendBuf(TkvUser* aUser, const void* aBuffer, int32_t aCount) {
  if (!server_ || !aUser) return false;
  if (aUser->GetStop()) return true;
  bool ok = true;
  try {
    TLock lock(aUser->SendLock());
    TKvPacketOptions* options = server_->PacketOptions();
    if (aCount > 0) {
      if (!options->UseSegmentPacket() || options->SegmentPacketSize() == 0) {
        ok = DoSendData(aUser, aBuffer, aCount);
      } else {
        const int32_t piece = PieceSize(options);
        const uint8_t* p = static_cast<const uint8_t*>(aBuffer);
        int32_t left = aCount;
        while (left > 0 && !aUser->GetStop()) {
          const int32_t n = std::min(left, piece);
          if (!DoSendData(aUser, p, n)) {
            ok = false;
            break;
          }
          p += n;
          left -= n;
          if (left > 0) PieceYield();
        }
      }
    }
  } catch (...) { ok = false; }
  if (!ok) aUser->Disconnect();
  return ok;
}

}  // namespace kv
