/*
 * Serves a client's file commands on streams that OnGetFileService opens. Open stores the stream
 * under an alias; later commands name that alias, and Run finds the stream, reads, writes or moves
 * it and reports its position. That position is the state carried from one command to the next,
 * and the map owns the stream until FLE_CLOSE or the end of the service.
 */
#include "server/FileService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/MessageList.h"
#include "platform/rtl/FileLocal.h"
#include "server/Server.h"
#include "server/User.h"

namespace kv {

namespace {
namespace KV_UNIT {

std::atomic<uint32_t> nextIdentity{1};

// Pads to four digits but never cuts: 10 gives "000A", 0x12345 gives "12345".
std::string Hex4(uint32_t aValue) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", aValue);
  return text;
}

// Keeps the low 32 bits of the millisecond count, which wrap after about 49.7 days.
uint32_t Ticks() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace KV_UNIT
}  // namespace

TkvServerFileService::TkvServerFileService(TkvUser* aUser)
    : user_(aUser), identity_(KV_UNIT::nextIdentity.fetch_add(1)) {}

TkvServerFileService::~TkvServerFileService() = default;

// An error raised by a handler or a stream becomes False; fields already written to aReply stay in
// it.
bool TkvServerFileService::HandleCommand(TmList* aRequest, TmList* aReply) {
  try {
    return Run(aRequest, aReply);
  } catch (...) { return false; }
}

bool TkvServerFileService::Open(TmList* aRequest, TmList* aReply) {
  TKavlon* server = user_ ? user_->Server() : nullptr;
  if (!server || !server->OnGetFileService) return false;
  // Identity 1 at tick 0x1A2B3C gives "00011A2B3C".
  const std::string alias = KV_UNIT::Hex4(identity_) + KV_UNIT::Hex4(KV_UNIT::Ticks());
  const auto mode = static_cast<uint16_t>(aRequest->ReadInteger("FLE_MODE", 65535));
  TStream* stream = nullptr;
  server->OnGetFileService(server, user_, alias, aRequest->ReadString("FLE_NAME", ""), mode, stream);
  if (!stream) return false;
  files_[alias].reset(stream);
  aReply->WriteString("FLE_ALIAS", alias);
  return true;
}

bool TkvServerFileService::Run(TmList* aRequest, TmList* aReply) {
  const std::string command = aRequest->ReadString("COMMAND", "");
  if (command == "FLE_OPEN") return Open(aRequest, aReply);
  auto found = files_.find(aRequest->ReadString("FLE_ALIAS", ""));
  if (found == files_.end()) return false;
  TStream& stream = *found->second;
  if (command == "FLE_CLOSE") {
    files_.erase(found);
    return true;
  }
  if (command == "FLE_NEXT") {
    int64_t n = std::max<int64_t>(aRequest->ReadInteger("FLE_PSIZE", 0), 0);
    const int64_t left = stream.Remaining();
    bool eof = false;
    // The end is reported only when more was asked than is left: with 100 bytes left, a request
    // for 100 answers False, and another for 100 sends no DATA and answers True.
    if (n > left) {
      n = left;
      eof = true;
    }
    if (n > 0) {
      TMemoryStream data;
      data.CopyFrom(stream, n);
      aReply->WriteStream("DATA", &data);
    }
    aReply->WriteBoolean("FLE_EOF", eof);
    aReply->WriteInteger("FLE_PSIZE", static_cast<int32_t>(n));
  } else if (command == "FLE_GOTO") {
    const int32_t pos = aRequest->ReadInteger("FLE_POS", 0);
    if (pos < 0) return false;
    stream.SetPosition(pos);
    aReply->WriteBoolean("FLE_EOF", stream.Position() == stream.Size());
  } else if (command == "FLE_SIZE") {
    aReply->WriteInteger("FLE_SIZE", static_cast<int32_t>(stream.Size()));
  } else if (command == "FLE_POS") {
    // A missing or negative DATA leaves the position alone, so the command also serves as a query.
    const int32_t pos = aRequest->ReadInteger("DATA", -1);
    if (pos >= 0) stream.SetPosition(pos);
    aReply->WriteInteger("DATA", static_cast<int32_t>(stream.Position()));
  } else if (command == "FLE_WRITE") {
    TMemoryStream data;
    aRequest->ReadStream("DATA", data);
    if (data.Size() > 0) stream.WriteBuffer(data.Memory(), data.Size());
  } else {
    return false;
  }
  aReply->WriteInteger("FLE_POS", static_cast<int32_t>(stream.Position()));
  return true;
}

}  // namespace kv
