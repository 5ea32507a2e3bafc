/*
 * Works on a remote file by sending a request for an operation and waiting for its reply. Requests
 * go through Call, which fills the request list under the request lock and leaves the answer in
 * reply_, to be read before the next Call clears it. Open must come first: it stores the alias by
 * which later commands name the file. CopyTo and CopyFrom build whole transfers from Read and
 * Write in blocks of bufferSize_.
 */
#include "client/FileClient.h"

#include <algorithm>
#include <vector>

#include "client/Request.h"
#include "core/MessageList.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

TCustomFileClient::TCustomFileClient(TSocketRequest* aRequest)
    : request_(aRequest), reply_(std::make_unique<TmList>(aRequest)) {}

TCustomFileClient::~TCustomFileClient() {
  // Close raises when its request fails, and an exception must not leave a destructor.
  Quietly([&] { Close(); });
}

void TCustomFileClient::SetBufferSize(int32_t Value) {
  // At least 1, because CopyTo and CopyFrom end on a block shorter than the buffer; with 0 no
  // block would be shorter and they would not stop.
  if (Value < 1 || Value > 2048000) throw Exception("Buffer size must be in 1..2048000");
  bufferSize_ = Value;
}

void TCustomFileClient::progress(uint32_t Current, uint32_t Total) {
  if (OnProgress) OnProgress(this, Current, Total);
}

void TCustomFileClient::ShowError() { throw Exception("File Service Error\r\n" + request_->LastError()); }

void TCustomFileClient::Call(const char* Command, const std::function<void(TmList&)>& Fill) {
  reply_->Clear();
  bool ok;
  {
    // The lock covers filling the list as well as the wait, since the list belongs to the request
    // and another user could otherwise mix in its own values.
    TRequestScope scope(*request_);
    TmList& list = *request_->RequestList();
    list.Clear();
    const int32_t id = request_->NewID();
    list.WriteString("TYPE", "#FILESERV");
    list.WriteInteger("ID", id);
    list.WriteString("COMMAND", Command);
    if (Fill) Fill(list);
    ok = request_->SendAndWait(reply_.get(), id, 0);
  }
  if (!ok) ShowError();
}

void TCustomFileClient::Open(const std::string& FileName, uint16_t Mode) {
  Call("FLE_OPEN", [&](TmList& l) {
    l.WriteString("FLE_NAME", FileName);
    l.WriteInteger("FLE_MODE", Mode);
  });
  // Reached only when Call did not raise, so a failed open keeps the former state and alias.
  position_ = 0;
  open_ = true;
  alias_ = reply_->ReadString("FLE_ALIAS", "");
}

void TCustomFileClient::Close() {
  if (!open_ || !request_->Connected()) return;
  Call("FLE_CLOSE", [&](TmList& l) { l.WriteString("FLE_ALIAS", alias_); });
  position_ = 0;
  open_ = false;
}

int32_t TCustomFileClient::Read(void* Buf, int32_t Count) {
  Call("FLE_NEXT", [&](TmList& l) {
    l.WriteString("FLE_ALIAS", alias_);
    l.WriteInteger("FLE_PSIZE", Count);
  });
  position_ = reply_->ReadInteger("FLE_POS", position_);
  int32_t n = reply_->ReadInteger("FLE_PSIZE", 0);
  if (n <= 0) return 0;
  transfer_.Clear();
  reply_->ReadStream("DATA", transfer_);
  // Never more than the caller's block or the bytes that came.
  n = static_cast<int32_t>(std::min<int64_t>({n, std::max(Count, 0), transfer_.Size()}));
  // With Count 100, FLE_PSIZE 120 and 80 bytes in DATA, 80 are copied; a negative Count copies
  // none.
  if (n > 0) std::copy_n(static_cast<const uint8_t*>(transfer_.Memory()), n, static_cast<uint8_t*>(Buf));
  transfer_.Clear();
  return n;
}

void TCustomFileClient::Write(const void* Buf, int32_t Count) {
  transfer_.Clear();
  if (Count > 0) transfer_.WriteBuffer(Buf, Count);
  transfer_.SetPosition(0);
  Call("FLE_WRITE", [&](TmList& l) {
    l.WriteString("FLE_ALIAS", alias_);
    l.WriteStream("DATA", &transfer_);
  });
  transfer_.Clear();
  position_ = reply_->ReadInteger("FLE_POS", position_);
}

int32_t TCustomFileClient::SetPosition(int32_t P) {
  Call("FLE_POS", [&](TmList& l) {
    l.WriteString("FLE_ALIAS", alias_);
    l.WriteInteger("DATA", P);
  });
  return reply_->ReadInteger("DATA", 0);
}

int32_t TCustomFileClient::GetPosition() { return SetPosition(-1); }

int32_t TCustomFileClient::Size() {
  Call("FLE_SIZE", [&](TmList& l) { l.WriteString("FLE_ALIAS", alias_); });
  return reply_->ReadInteger("FLE_SIZE", 0);
}

int32_t TCustomFileClient::CopyTo(TStream& Dest, int32_t Count) {
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize_));
  cancel_ = false;
  const int32_t start = GetPosition();
  if (Count == 0) SetPosition(0);
  const auto total = static_cast<uint32_t>(Size() - start);
  int32_t done = 0;
  for (;;) {
    const int32_t n = Read(buffer.data(), bufferSize_);
    if (n > 0) Dest.WriteBuffer(buffer.data(), n);
    done += n;
    // A short block marks the end: 20000 bytes with a buffer of 8192 come as 8192, 8192 and 3616,
    // while 16384 bytes need a third, empty read.
    if (n < bufferSize_) {
      progress(static_cast<uint32_t>(done), total);
      break;
    }
    if (cancel_) break;
    progress(static_cast<uint32_t>(done), total);
  }
  return done;
}

int32_t TCustomFileClient::CopyFrom(TStream& Source, int32_t Count) {
  int64_t total;
  if (Count == 0) {
    total = Source.Size();
    Source.SetPosition(0);
  } else {
    total = std::min<int64_t>(Count, Source.Remaining());
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize_));
  cancel_ = false;
  int32_t done = 0;
  for (;;) {
    const auto n = static_cast<int32_t>(Source.Read(buffer.data(), bufferSize_));
    if (n > 0) Write(buffer.data(), n);
    done += n;
    progress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
    // Tested right after progress, so a Cancel made in OnProgress stops before the next block;
    // CopyTo tests before progress and copies one more block first.
    if (n < bufferSize_ || cancel_) break;
  }
  return done;
}

}  // namespace kv
