/*
 * Answers file requests in two steps: LoadFromStream unpacks a request into member fields, then
 * DoResponse acts on command_ and fills the result list. The fields describe one request at a
 * time, so the two calls must come as a pair and in that order. What has to last between requests,
 * the open stream and its packet size, sits in a TTransfer kept in the user's plug-in state. OPEN
 * or OPENUPLOAD puts it there, DOWN and UPLOAD find it through Current, and CLOSE drops it.
 */
#include "server/FileTransfer.h"

#include <fcntl.h>
#include <fnmatch.h>

#include <cerrno>
#include <filesystem>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"
#include "server/User.h"
#include "platform/classes/PropertyRegistry.h"

namespace kv {

namespace fs = std::filesystem;

namespace {
namespace KV_UNIT {

constexpr char kBadRequest[] = "Invalid file service request";

uint32_t ReadCount(TStream& aStream) {
  if (aStream.Remaining() < 4) throw EReadError(kBadRequest);
  return aStream.ReadUInt32();
}

// A string is a 4-byte length and that many bytes. The length is compared with what the stream
// still holds before the string is allocated, so a length of 4000000000 in a 20-byte request
// raises EReadError instead of claiming the memory.
std::string ReadString(TStream& aStream) {
  const uint32_t n = ReadCount(aStream);
  if (n > static_cast<uint64_t>(aStream.Remaining())) throw EReadError(kBadRequest);
  std::string s(n, '\0');
  if (n > 0) aStream.ReadBuffer(s.data(), n);
  return s;
}

// The part after the last "\" or "/".
std::string NamePart(const std::string& aName) {
  // Both separators count, so "a/b\c.txt" gives "c.txt". A name that ends in a separator gives an
  // empty string, which Target turns down.
  const size_t cut = aName.find_last_of("\\/");
  return cut == std::string::npos ? aName : aName.substr(cut + 1);
}

std::string WithBackslash(const std::string& aValue) {
  return aValue.empty() || aValue.back() == '\\' ? aValue : aValue + "\\";
}

// The configured folder, resolved; empty when none is configured or it is
// not there.
fs::path Folder(std::string aFolder) {
  while (aFolder.size() > 1 && (aFolder.back() == '\\' || aFolder.back() == '/')) aFolder.pop_back();
  // Trailing separators are gone by now: "/srv/files\" has become "/srv/files", because canonical
  // would take the backslash for part of the name. The loop keeps one character, so "/" stays the
  // root while a lone "\" counts as not configured.
  if (aFolder.empty() || aFolder == "\\") return {};
  std::error_code ec;
  fs::path folder = fs::canonical(aFolder, ec);
  if (ec || !fs::is_directory(folder, ec)) return {};
  return folder;
}

// aFolder + the name part of aName; empty when the name is no plain file
// name. Links are not resolved here: callers open with O_EXCL or check.
fs::path Target(const std::string& aFolder, const std::string& aName) {
  const std::string name = NamePart(aName);
  if (name.empty() || name == "." || name == "..") return {};
  fs::path folder = Folder(aFolder);
  if (folder.empty()) return {};
  return folder / name;
}

// An existing regular file whose resolved path stays inside aFolder.
fs::path ExistingInside(const std::string& aFolder, const std::string& aName) {
  fs::path target = Target(aFolder, aName);
  if (target.empty()) return {};
  std::error_code ec;
  fs::path real = fs::canonical(target, ec);
  // target already has a resolved parent, so comparing parents shows where a link leads: one to a
  // file in the same folder passes, one to a file elsewhere or in a subfolder is refused.
  if (ec || real.parent_path() != target.parent_path() || !fs::is_regular_file(real, ec)) return {};
  return real;
}

}  // namespace KV_UNIT
}  // namespace

// One user's open transfer.
class TKVServerFileService::TTransfer : public TObject {
public:
  std::unique_ptr<TStream> Stream;
  uint32_t PacketSize = 0;

  // Rounds up so that a short last chunk is counted: 10 bytes in packets of 4 give (10 + 3) / 4 =
  // 3. A packet size of 0 makes the whole stream one chunk.
  int32_t ChunkCount() {
    const int64_t size = Stream->Size();
    if (size == 0) return 0;
    if (PacketSize == 0) return 1;
    return static_cast<int32_t>((size + PacketSize - 1) / PacketSize);
  }
};

TKVServerFileService::TKVServerFileService(TComponent* AOwner) : TKvServerPlugin(AOwner) {
  SetServicename("FileService");
}

TKVServerFileService::~TKVServerFileService() = default;

void TKVServerFileService::SetDownloadPath(const std::string& Value) { downloadPath_ = KV_UNIT::WithBackslash(Value); }

void TKVServerFileService::SetUploadPath(const std::string& Value) { uploadPath_ = KV_UNIT::WithBackslash(Value); }

// Reads just the fields that belong to the command; the others keep values of earlier requests, so
// DoResponse must not use them for this command.
void TKVServerFileService::LoadFromStream(TStream* aStream) {
  received_.Clear();
  command_ = KV_UNIT::ReadString(*aStream);
  if (command_ == "OPEN" || command_ == "OPENUPLOAD") {
    fileName_ = KV_UNIT::NamePart(KV_UNIT::ReadString(*aStream));
    packetSize_ = KV_UNIT::ReadCount(*aStream);
  } else if (command_ == "LIST") {
    listMask_ = KV_UNIT::NamePart(KV_UNIT::ReadString(*aStream));
  } else if (command_ == "DOWN") {
    // A count above the int32_t range turns negative here and fails the chunk_ < 1 test in Down.
    chunk_ = static_cast<int32_t>(KV_UNIT::ReadCount(*aStream));
  } else if (command_ == "UPLOAD") {
    received_.CopyFrom(*aStream, aStream->Remaining());
  } else if (command_ == "GETSTREAM") {
    streamName_ = KV_UNIT::ReadString(*aStream);
  } else if (command_ == "PUTSTREAM") {
    streamName_ = KV_UNIT::ReadString(*aStream);
    received_.CopyFrom(*aStream, aStream->Remaining());
  }
}

// Null for no user, no open transfer and plug-in state of another type, so callers have one test
// to make. The user's state owns the object, and the pointer ends with Close.
TKVServerFileService::TTransfer* TKVServerFileService::Current(TkvUser* aUser) {
  if (!aUser) return nullptr;
  auto* transfer = dynamic_cast<TTransfer*>(aUser->PluginState(StateKey()).get());
  return transfer && transfer->Stream ? transfer : nullptr;
}

void TKVServerFileService::Close(TkvUser* aUser) {
  if (aUser) aUser->DropPluginState(StateKey());
}

bool TKVServerFileService::Open(TkvUser* aUser, TpiList* aResult) {
  // The old transfer goes first, so a failed open leaves the user with none and later DOWN
  // requests fail.
  Close(aUser);
  if (!aUser) return false;
  std::unique_ptr<TStream> stream;
  // The application may supply the stream under this name; a file in the download folder is tried
  // when it returns null or no handler is set.
  if (OnGetStream) stream = OnGetStream(this, fileName_);
  if (!stream) {
    const fs::path path = KV_UNIT::ExistingInside(downloadPath_, fileName_);
    if (path.empty()) return false;
    stream = std::make_unique<TFileStream>(path.string(), fmOpenRead | fmShareDenyNone);
  }
  auto transfer = std::make_unique<TTransfer>();
  transfer->Stream = std::move(stream);
  transfer->PacketSize = packetSize_;
  aResult->Add("COUNT", Variant(transfer->ChunkCount()));
  aUser->PluginState(StateKey()) = std::move(transfer);
  return true;
}

bool TKVServerFileService::OpenUpload(TkvUser* aUser) {
  Close(aUser);
  if (!aUser) return false;
  const fs::path path = KV_UNIT::Target(uploadPath_, fileName_);
  if (path.empty()) return false;
  // Never replaces or follows what is there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto transfer = std::make_unique<TTransfer>();
  transfer->Stream = std::make_unique<TFileStream>(fd, path.string());
  transfer->PacketSize = packetSize_;
  aUser->PluginState(StateKey()) = std::move(transfer);
  return true;
}

// Chunks are numbered from 1. With packets of 4 over 10 bytes, chunk 3 starts at (3 - 1) * 4 = 8
// and has min(4, 10 - 8) = 2 bytes; chunk 4 is refused.
bool TKVServerFileService::Down(TkvUser* aUser, TpiList* aResult) {
  TTransfer* transfer = Current(aUser);
  if (!transfer || chunk_ < 1 || chunk_ > transfer->ChunkCount()) return false;
  TStream& stream = *transfer->Stream;
  const int64_t size = stream.Size();
  int64_t length = size - stream.Position();
  if (transfer->PacketSize > 0) {
    // Widened before the multiplication, as an offset past 4 GB would wrap in 32 bits.
    const int64_t offset = static_cast<int64_t>(chunk_ - 1) * transfer->PacketSize;
    stream.SetPosition(offset);
    length = std::min<int64_t>(transfer->PacketSize, size - offset);
  }
  TMemoryStream chunk;
  // CopyFrom takes a count of 0 as the whole source, so an empty rest must not reach it.
  if (length > 0) chunk.CopyFrom(stream, length);
  aResult->AddStream("DATA", chunk);
  return true;
}

void TKVServerFileService::List(TpiList* aResult) {
  std::string text;
  const fs::path folder = KV_UNIT::Folder(downloadPath_);
  // fnmatch wants a real dot for "*.*" and would miss a name such as "README".
  const std::string mask = listMask_ == "*.*" ? "*" : listMask_;
  std::error_code ec;
  if (!folder.empty() && !mask.empty())
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // Links are left out: they may point out of the folder.
      if (it->symlink_status(ec).type() != fs::file_type::regular) continue;
      const std::string name = it->path().filename().string();
      if (::fnmatch(mask.c_str(), name.c_str(), FNM_NOESCAPE) == 0) text += name + "\r\n";
    }
  // Added even when empty, so a missing folder, an empty mask and no match look alike to the
  // client.
  aResult->Add("DATA", Variant(text));
}

bool TKVServerFileService::DoResponse(TObject* aUser, TpiList* aResult) {
  auto* user = dynamic_cast<TkvUser*>(aUser);
  bool result = true;
  if (command_ == "OPENUPLOAD") {
    result = OpenUpload(user);
  } else if (command_ == "OPEN") {
    result = Open(user, aResult);
  } else if (command_ == "CLOSE") {
    // The handler runs while the transfer still owns the stream, which Close gives up. A CLOSE
    // with nothing open still succeeds.
    if (TTransfer* transfer = Current(user); transfer && OnFinish) OnFinish(this, aUser, transfer->Stream.get());
    Close(user);
  } else if (command_ == "LIST") {
    List(aResult);
  } else if (command_ == "DOWN") {
    result = Down(user, aResult);
  } else if (command_ == "UPLOAD") {
    // Chunks with no open upload would be lost: that is no success.
    TTransfer* transfer = Current(user);
    result = transfer != nullptr;
    // Written at the stream's current position, so successive requests append.
    if (result && received_.Size() > 0) transfer->Stream->WriteBuffer(received_.Memory(), received_.Size());
  } else if (command_ == "GETSTREAM") {
    std::unique_ptr<TStream> stream = OnGetStream ? OnGetStream(this, streamName_) : nullptr;
    result = stream != nullptr;
    if (stream) aResult->AddStream("DATA", *stream);
  } else if (command_ == "PUTSTREAM") {
    // Filling received_ left its position at the end, where the handler would read nothing.
    received_.SetPosition(0);
    result = OnPutStream ? OnPutStream(this, streamName_, &received_) : false;
  }
  received_.Clear();
  return result;
}

namespace {
// Runs during static initialization, so no explicit call is needed to register the class. Loaded
// paths go through the setters and get their trailing backslash there.
[[maybe_unused]] const bool serverFileServiceRegistered = [] {
  RegisterClass<TKVServerFileService>("TKVServerFileService", "TComponent")
      .String("ServiceName", &TKVServerFileService::ServiceName, &TKVServerFileService::SetServicename)
      .String("DownloadPath", &TKVServerFileService::DownloadPath, &TKVServerFileService::SetDownloadPath)
      .String("UploadPath", &TKVServerFileService::UploadPath, &TKVServerFileService::SetUploadPath);
  return true;
}();
}  // namespace

}  // namespace kv
