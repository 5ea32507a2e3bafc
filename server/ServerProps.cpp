/*
 * Holds the behaviour behind the server's groups of settings and publishes them by name to the
 * property registry. Assign copies one group into another, mostly through the setters so that
 * their checks apply to copies too. Setters that take a component also ask for notice of its
 * destruction on behalf of the group's owner. The packet options go further: they work out how far
 * a payload may inflate, and Prepare turns the temp folder setting into an existing absolute path.
 * Registration runs once, during static initialisation.
 */
#include "server/ServerProps.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/CheckedCast.h"
#include "platform/rtl/ZLib.h"
#include "server/DataProvider.h"
#include "server/LockStore.h"
#include "server/Server.h"

namespace kv {

namespace {

constexpr const char* SInvalidCast = "Invalid class typecast";

// Null when the owner is not a component; the setters below then skip the free notification.
TComponent* OwnerComponent(const TKvServerProp* prop) { return dynamic_cast<TComponent*>(prop->Owner()); }

[[noreturn]] void FolderError(const std::string& path, int err) {
  throw EOSError(Format("Unable to create directory \"%s\". %s", path.c_str(), std::strerror(err)));
}

// Creates every missing folder of an absolute path, each with mode 0700.
void ForceFolders(const std::filesystem::path& full) {
  std::filesystem::path sofar;
  for (const auto& part : full) {
    sofar /= part;
    // The root needs no mkdir, and a trailing slash yields an empty last part. For "/srv/kv/" the
    // parts are "/", "srv", "kv" and "", so only /srv and /srv/kv are tried.
    if (part.empty() || part == sofar.root_path()) continue;
    const std::string p = sofar.string();
    // Creating first and asking afterwards leaves no gap between a check and the mkdir: a folder
    // that another process makes meanwhile shows up as EEXIST and is accepted below.
    if (::mkdir(p.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST) {
      // EEXIST is also reported for a plain file of that name, so the type decides. stat follows
      // symbolic links, so a link to a directory passes; anything else is reported as ENOTDIR.
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    FolderError(p, err);
  }
}

}  // namespace

// ---- TkvConnectProp ----

void TkvConnectProp::Assign(TPersistent* Source) {
  auto* s = CheckedCast<TkvConnectProp>(Source);
  SetPort(s->Port());
  SetThreadCount(s->ThreadCount());
  SetResetIdleTimeOnPing(s->ResetIdleTimeOnPing());
  SetIdleTimeout(s->IdleTimeout());
  SetMaxUsers(s->MaxUsers());
  SetOpenLogin(s->OpenLogin());
  SetLoginTimeout(s->LoginTimeout());
  SetThreadModel(s->ThreadModel());
}

void TkvConnectProp::SetThreadCount(uint32_t Value) {
  // Only zero is refused, and only while the current model is thread pooling; under another model
  // zero is stored.
  if (Value == 0 && threadModel_ == tmThreadPooling)
    throw Exception("Kavlon: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
  threadCount_ = Value;
}

void TkvConnectProp::SetThreadModel(TkvThreadModel Value) {
  // The owner must be a TKavlon or a descendant; a bare TKavlonBase is not enough. The check comes
  // before the assignment, so a refused call leaves the model as it was.
  if (!dynamic_cast<TKavlon*>(Owner())) throw EInvalidCast(SInvalidCast);
  threadModel_ = Value;
}

// ---- TkvDBProp ----

void TkvDBProp::Assign(TPersistent* Source) {
  auto* s = CheckedCast<TkvDBProp>(Source);
  SetUseDB(s->UseDB());
  // Has to follow SetUseDB: a null provider switches useDB_ off, and that must outlast the copied
  // flag. A source with UseDB true and no provider therefore leaves UseDB false here.
  SetDataprovider(s->Dataprovider());
}

// Clearing the provider also turns UseDB off, but setting one does not turn it on. The pointer is
// borrowed, hence the notification that tells the owner when the provider is destroyed.
void TkvDBProp::SetDataprovider(TKvDataProvider* Value) {
  dataprovider_ = Value;
  if (!Value) {
    useDB_ = false;
    return;
  }
  // The link stays when the provider is replaced: the server compares the
  // dying component with the current one, so a stale link costs nothing.
  if (TComponent* owner = OwnerComponent(this)) Value->FreeNotification(owner);
}

// ---- TkvLockProp ----

void TkvLockProp::Assign(TPersistent* Source) {
  auto* s = CheckedCast<TkvLockProp>(Source);
  SetLocker(s->Locker());
  SetLockByUserName(s->LockByUserName());
  SetUnLockAllOnDisconnect(s->UnLockAllOnDisconnect());
}

void TkvLockProp::SetLocker(TKvLockBase* Value) {
  // Borrowed like the data provider, but clearing it changes no other setting.
  locker_ = Value;
  if (!Value) return;
  if (TComponent* owner = OwnerComponent(this)) Value->FreeNotification(owner);
}

// ---- TkvUnBoundOptions ----

void TkvUnBoundOptions::Assign(TPersistent* Source) {
  auto* s = CheckedCast<TkvUnBoundOptions>(Source);
  SetEnabled(s->Enabled());
  SetEOFOption(s->EOFOption());
  SetCustomEOF(s->CustomEOF());
  SetLoginOnAccept(s->LoginOnAccept());
}

void TkvUnBoundOptions::SetCustomEOF(const std::string& Value) {
  // Trim serves the test only. The marker is stored as given, so spaces around it count as part of
  // what ends a message.
  if (Trim(Value).empty()) throw Exception("CustomEOF can not be blank");
  customEOF_ = Value;
}

std::string TkvUnBoundOptions::GetUnBoundEOF() const {
  switch (eofOption_) {
    // Built with an explicit length because a "\0" literal would convert to an empty string.
    case ubfNull: return std::string(1, '\0');
    case ubfCRLF: return "\r\n";
    case ubfCR: return "\r";
    case ubfCustom: return customEOF_;
  }
  // Reached only by a value outside the cases above, which is treated like ubfNull.
  return std::string(1, '\0');
}

// ---- TKvPacketOptions ----

void TKvPacketOptions::Assign(TPersistent* Source) {
  auto* s = CheckedCast<TKvPacketOptions>(Source);
  // The fields are copied directly, and preparedFolder_ is left out: it keeps the result of this
  // object's last Prepare until Prepare runs again.
  segmentPacketSize_ = s->segmentPacketSize_;
  compress_ = s->compress_;
  useSegmentPacket_ = s->useSegmentPacket_;
  maxPacket_ = s->maxPacket_;
  tempFolder_ = s->tempFolder_;
  tempFileUsuage_ = s->tempFileUsuage_;
  tempFileRequestSize_ = s->tempFileRequestSize_;
  maxLoginInflate_ = s->maxLoginInflate_;
  maxInflate_ = s->maxInflate_;
}

int64_t TKvPacketOptions::InflateLimit(bool aLoggedIn) const {
  // A logged-in user gets MaxInflate, or 16 times MaxPacket when that is 0: a MaxPacket of 2400000
  // gives 38400000 bytes, before the cap by MaxInflateSize. The 64-bit product keeps a large
  // MaxPacket from wrapping. Before login only MaxLoginInflate counts.
  const int64_t limit =
      aLoggedIn ? (maxInflate_ != 0 ? int64_t{maxInflate_} : 16 * int64_t{maxPacket_}) : int64_t{maxLoginInflate_};
  // 0 would read as "no bound of our own" further on.
  return std::max<int64_t>(1, std::min(limit, MaxInflateSize));
}

void TKvPacketOptions::Prepare() {
  // Cleared first, so the folder stays empty when temp files are off, no folder is set or a step
  // below throws.
  preparedFolder_.clear();
  if (tempFileUsuage_ == tfuNever || tempFolder_.empty()) return;
  // Both separators are accepted in the setting.
  std::string folder = tempFolder_;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  std::error_code ec;
  // A relative setting is resolved against the working directory at the time of this call.
  std::filesystem::path full = std::filesystem::absolute(folder, ec);
  if (ec) FolderError(folder, ec.value());
  // Removes "." and ".." before anything is created: "/srv/temp/../spool" becomes "/srv/spool",
  // and no stray /srv/temp is made.
  full = full.lexically_normal();
  ForceFolders(full);
  preparedFolder_ = IncludeTrailingPathDelimiter(full.string());
}

// ---- published properties ----

namespace {

// The variable exists only so that its initialiser runs the registration; its value carries no
// information.
[[maybe_unused]] const bool serverPropsRegistered = [] {
  // Values set by name go through the same setters as direct calls, so a zero ThreadCount is
  // refused here too under thread pooling. CardinalSetter adapts the unsigned setters to Int64
  // properties.
  RegisterClass<TkvConnectProp>("TkvConnectProp", "TKvServerProp")
      .Int64("Port", &TkvConnectProp::Port, CardinalSetter(&TkvConnectProp::SetPort), 8899)
      .Int64("ThreadCount", &TkvConnectProp::ThreadCount, CardinalSetter(&TkvConnectProp::SetThreadCount), 3)
      .Enum("ThreadModel", &TkvConnectProp::ThreadModel, &TkvConnectProp::SetThreadModel, tmSingleSession)
      .Int64("MaxUsers", &TkvConnectProp::MaxUsers, CardinalSetter(&TkvConnectProp::SetMaxUsers), 0)
      .Int64("IdleTimeout", &TkvConnectProp::IdleTimeout, CardinalSetter(&TkvConnectProp::SetIdleTimeout), 0)
      .Bool("ResetIdleTimeOnPing", &TkvConnectProp::ResetIdleTimeOnPing, &TkvConnectProp::SetResetIdleTimeOnPing, true)
      .String("Banner", &TkvConnectProp::Banner, &TkvConnectProp::SetBanner)
      .String("AppName", &TkvConnectProp::AppName, &TkvConnectProp::SetAppName)
      .Bool("OpenLogin", &TkvConnectProp::OpenLogin, &TkvConnectProp::SetOpenLogin, false)
      .Int64("LoginTimeout", &TkvConnectProp::LoginTimeout, CardinalSetter(&TkvConnectProp::SetLoginTimeout), 60);

  RegisterClass<TkvDBProp>("TkvDBProp", "TKvServerProp")
      .Bool("UseDB", &TkvDBProp::UseDB, &TkvDBProp::SetUseDB, false)
      .Component("Dataprovider", &TkvDBProp::Dataprovider, &TkvDBProp::SetDataprovider);

  RegisterClass<TkvLockProp>("TkvLockProp", "TKvServerProp")
      .Bool("LockByUserName", &TkvLockProp::LockByUserName, &TkvLockProp::SetLockByUserName, false)
      .Bool("UnLockAllOnDisconnect", &TkvLockProp::UnLockAllOnDisconnect, &TkvLockProp::SetUnLockAllOnDisconnect, true)
      .Component("Locker", &TkvLockProp::Locker, &TkvLockProp::SetLocker);

  RegisterClass<TkvUnBoundOptions>("TkvUnBoundOptions", "TKvServerProp")
      .Bool("Enabled", &TkvUnBoundOptions::Enabled, &TkvUnBoundOptions::SetEnabled, false)
      .Enum("UnBoundEnd", &TkvUnBoundOptions::UnBoundEnd, &TkvUnBoundOptions::SetUnBoundEnd, ubeEOF)
      .Enum("EOFOption", &TkvUnBoundOptions::EOFOption, &TkvUnBoundOptions::SetEOFOption, ubfNull)
      .String("CustomEOF", &TkvUnBoundOptions::CustomEOF, &TkvUnBoundOptions::SetCustomEOF, "<EOF>")
      .String(
          "IntStringSizeEnd", [](TkvUnBoundOptions* o) { return std::string(1, o->IntStringSizeEnd()); },
          [](TkvUnBoundOptions* o, const std::string& v) {
            // The object keeps a single char while the property is a string. The size counts
            // bytes, so an empty text or a multi-byte UTF-8 character is refused.
            if (v.size() != 1) throw EReadError("Invalid property value");
            o->SetIntStringSizeEnd(v[0]);
          },
          "@")
      .Bool("LoginOnAccept", &TkvUnBoundOptions::LoginOnAccept, &TkvUnBoundOptions::SetLoginOnAccept, true);

  // Registered directly under TPersistent, unlike the groups above. The prepared folder is not
  // published, since Prepare derives it from TempFolder.
  RegisterClass<TKvPacketOptions>("TKvPacketOptions", "TPersistent")
      .Int64("SegmentPacketSize", &TKvPacketOptions::SegmentPacketSize,
             CardinalSetter(&TKvPacketOptions::SetSegmentPacketSize), 20480)
      .Bool("Compress", &TKvPacketOptions::Compress, &TKvPacketOptions::SetCompress, false)
      .Bool("UseSegmentPacket", &TKvPacketOptions::UseSegmentPacket, &TKvPacketOptions::SetUseSegmentPacket, true)
      .Int64("MaxPacket", &TKvPacketOptions::MaxPacket, CardinalSetter(&TKvPacketOptions::SetMaxPacket), 2400000)
      .String("TempFolder", &TKvPacketOptions::TempFolder, &TKvPacketOptions::SetTempFolder, "temp")
      .Enum("TempFileUsuage", &TKvPacketOptions::TempFileUsuage, &TKvPacketOptions::SetTempFileUsuage, tfuNever)
      .Int64("TempFileRequestSize", &TKvPacketOptions::TempFileRequestSize,
             CardinalSetter(&TKvPacketOptions::SetTempFileRequestSize), 40960)
      .Int64("MaxLoginInflate", &TKvPacketOptions::MaxLoginInflate,
             CardinalSetter(&TKvPacketOptions::SetMaxLoginInflate), 65536)
      .Int64("MaxInflate", &TKvPacketOptions::MaxInflate, CardinalSetter(&TKvPacketOptions::SetMaxInflate), 0);
  return true;
}();

}  // namespace

}  // namespace kv
