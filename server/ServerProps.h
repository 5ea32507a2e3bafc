#pragma once
// The server's property groups (connection, database binding, lock binding,
// raw-stream options, packet options) and the thread class that runs methods
// on the main thread.
//
// Every group is created by its server, which passes itself as the owner, and
// lives as long as the server. Assign takes only a source of the group's own
// class (EInvalidCast otherwise) and copies the values each group lists.
#include <cstdint>
#include <functional>
#include <string>

#include "core/KvBase.h"
#include "core/KvType.h"
#include "platform/app/CriticalSections.h"
#include "platform/app/Threads.h"
#include "platform/classes/Persistent.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

class TkvUser;
class TKvDataProvider;
class TKvLockBase;

// Connection settings.
class TkvConnectProp : public TKvServerProp {
public:
  explicit TkvConnectProp(TPersistent* AOwner) : TKvServerProp(AOwner) {}

  // Copies Port, ThreadCount, ResetIdleTimeOnPing, IdleTimeout, MaxUsers,
  // OpenLogin, LoginTimeout and ThreadModel, in that order, through the
  // setters; Banner and AppName stay as they are.
  void Assign(TPersistent* Source) override;

  uint32_t Port() const { return port_; }
  void SetPort(uint32_t Value) { port_ = Value; }
  // 0 is refused while ThreadModel is tmThreadPooling.
  uint32_t ThreadCount() const { return threadCount_; }
  void SetThreadCount(uint32_t Value);
  // Needs the owner to be a TKavlon (EInvalidCast otherwise).
  TkvThreadModel ThreadModel() const { return threadModel_; }
  void SetThreadModel(TkvThreadModel Value);
  // 0: no limit.
  uint32_t MaxUsers() const { return maxUsers_; }
  void SetMaxUsers(uint32_t Value) { maxUsers_ = Value; }
  // Seconds; 0: no idle time-out.
  uint32_t IdleTimeout() const { return idleTimeout_; }
  void SetIdleTimeout(uint32_t Value) { idleTimeout_ = Value; }
  bool ResetIdleTimeOnPing() const { return resetIdleTimeOnPing_; }
  void SetResetIdleTimeOnPing(bool Value) { resetIdleTimeOnPing_ = Value; }
  // Sent to clients at login.
  const std::string& Banner() const { return banner_; }
  void SetBanner(const std::string& Value) { banner_ = Value; }
  // When not empty, a login must name this application exactly.
  const std::string& AppName() const { return appName_; }
  void SetAppName(const std::string& Value) { appName_ = Value; }
  // Accept logins although the server has no login handler (refused by default).
  bool OpenLogin() const { return openLogin_; }
  void SetOpenLogin(bool Value) { openLogin_ = Value; }
  // Seconds a connection may take to log in before it is dropped (raw-stream
  // connections too); 0: no deadline.
  uint32_t LoginTimeout() const { return loginTimeout_; }
  void SetLoginTimeout(uint32_t Value) { loginTimeout_ = Value; }

protected:
  // Stores the model without the owner check, for descendants bound to a
  // server in another way.
  void StoreThreadModel(TkvThreadModel Value) { threadModel_ = Value; }

private:
  uint32_t port_ = 8899;
  uint32_t threadCount_ = 3;
  TkvThreadModel threadModel_ = tmSingleSession;
  uint32_t maxUsers_ = 0;
  uint32_t idleTimeout_ = 0;
  bool resetIdleTimeOnPing_ = true;
  std::string banner_;
  std::string appName_;
  bool openLogin_ = false;
  uint32_t loginTimeout_ = 60;
};

// Database binding.
class TkvDBProp : public TKvServerProp {
public:
  explicit TkvDBProp(TPersistent* AOwner) : TKvServerProp(AOwner) {}

  // Copies UseDB, then Dataprovider, through the setters.
  void Assign(TPersistent* Source) override;

  bool UseDB() const { return useDB_; }
  void SetUseDB(bool Value) { useDB_ = Value; }
  TKvDataProvider* Dataprovider() const { return dataprovider_; }
  // nil also turns UseDB off. A provider is asked to tell the owning server
  // component when it goes; the server then sets nil here.
  void SetDataprovider(TKvDataProvider* Value);

private:
  bool useDB_ = false;
  TKvDataProvider* dataprovider_ = nullptr;
};

// Lock binding.
class TkvLockProp : public TKvServerProp {
public:
  explicit TkvLockProp(TPersistent* AOwner) : TKvServerProp(AOwner) {}

  // Copies Locker, LockByUserName and UnLockAllOnDisconnect.
  void Assign(TPersistent* Source) override;

  // Lock owner is the user name instead of the lock id.
  bool LockByUserName() const { return lockByUserName_; }
  void SetLockByUserName(bool Value) { lockByUserName_ = Value; }
  bool UnLockAllOnDisconnect() const { return unLockAllOnDisconnect_; }
  void SetUnLockAllOnDisconnect(bool Value) { unLockAllOnDisconnect_ = Value; }
  TKvLockBase* Locker() const { return locker_; }
  // A store is asked to tell the owning server component when it goes.
  void SetLocker(TKvLockBase* Value);

  // The store for aUser's lock requests: Locker, or what the server's
  // OnSelectLocker chooses. Defined with the server.
  TKvLockBase* GetUserLocker(TkvUser* aUser);

private:
  bool lockByUserName_ = false;
  bool unLockAllOnDisconnect_ = true;
  TKvLockBase* locker_ = nullptr;
};

// Options of connections that send raw streams instead of framed packets.
class TkvUnBoundOptions : public TKvServerProp {
public:
  explicit TkvUnBoundOptions(TPersistent* AOwner) : TKvServerProp(AOwner) {}

  // Copies Enabled, EOFOption, CustomEOF and LoginOnAccept (not UnBoundEnd
  // nor IntStringSizeEnd).
  void Assign(TPersistent* Source) override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool Value) { enabled_ = Value; }
  TkvUnBoundEnd UnBoundEnd() const { return unBoundEnd_; }
  void SetUnBoundEnd(TkvUnBoundEnd Value) { unBoundEnd_ = Value; }
  TkvUnBoundEOFOption EOFOption() const { return eofOption_; }
  void SetEOFOption(TkvUnBoundEOFOption Value) { eofOption_ = Value; }
  // A value that is blank once trimmed is refused; others are kept untrimmed.
  const std::string& CustomEOF() const { return customEOF_; }
  void SetCustomEOF(const std::string& Value);
  char IntStringSizeEnd() const { return intStringSizeEnd_; }
  void SetIntStringSizeEnd(char Value) { intStringSizeEnd_ = Value; }
  bool LoginOnAccept() const { return loginOnAccept_; }
  void SetLoginOnAccept(bool Value) { loginOnAccept_ = Value; }

  // The end marker of the EOF raw reader: NUL, CR LF, CR or CustomEOF.
  std::string GetUnBoundEOF() const;

private:
  bool enabled_ = false;
  TkvUnBoundEnd unBoundEnd_ = ubeEOF;
  TkvUnBoundEOFOption eofOption_ = ubfNull;
  std::string customEOF_ = "<EOF>";
  char intStringSizeEnd_ = '@';
  bool loginOnAccept_ = true;
};

// Packet sizes, compression and temporary files of large packets.
class TKvPacketOptions : public TPersistent {
public:
  explicit TKvPacketOptions(TPersistent* AOwner) : owner_(AOwner) {}

  TPersistent* Owner() const { return owner_; }
  TPersistent* GetOwner() const override { return owner_; }
  // Copies the nine published values; the prepared folder stays.
  void Assign(TPersistent* Source) override;

  uint32_t SegmentPacketSize() const { return segmentPacketSize_; }
  void SetSegmentPacketSize(uint32_t Value) { segmentPacketSize_ = Value; }
  bool Compress() const { return compress_; }
  void SetCompress(bool Value) { compress_ = Value; }
  bool UseSegmentPacket() const { return useSegmentPacket_; }
  void SetUseSegmentPacket(bool Value) { useSegmentPacket_ = Value; }
  // Largest inbound payload.
  uint32_t MaxPacket() const { return maxPacket_; }
  void SetMaxPacket(uint32_t Value) { maxPacket_ = Value; }
  const std::string& TempFolder() const { return tempFolder_; }
  void SetTempFolder(const std::string& Value) { tempFolder_ = Value; }
  TkvTempFileUsuage TempFileUsuage() const { return tempFileUsuage_; }
  void SetTempFileUsuage(TkvTempFileUsuage Value) { tempFileUsuage_ = Value; }
  uint32_t TempFileRequestSize() const { return tempFileRequestSize_; }
  void SetTempFileRequestSize(uint32_t Value) { tempFileRequestSize_ = Value; }
  // A query page larger than this is written to a private temporary file
  // (in the prepared folder, else the system's) and sent from there, with
  // any TempFileUsuage; 0: always in memory. Not published.
  int64_t ReplySpillSize() const { return replySpillSize_; }
  void SetReplySpillSize(int64_t Value) { replySpillSize_ = Value; }
  // The most bytes one compressed frame may inflate to before its connection
  // logged in (default 64 KiB) and after (0: 16 times MaxPacket); never more
  // than MaxInflateSize. A frame that would pass it is an invalid packet.
  uint32_t MaxLoginInflate() const { return maxLoginInflate_; }
  void SetMaxLoginInflate(uint32_t Value) { maxLoginInflate_ = Value; }
  uint32_t MaxInflate() const { return maxInflate_; }
  void SetMaxInflate(uint32_t Value) { maxInflate_ = Value; }
  // The bound of one frame for a connection logged in or not.
  int64_t InflateLimit(bool aLoggedIn) const;

  // Full path of the temporary folder with a trailing '/'; empty until
  // Prepare, and empty when temporary files are never used or TempFolder is
  // empty (names are then relative to the current directory).
  const std::string& PreparedFolder() const { return preparedFolder_; }
  // Called when the server opens. Unless TempFileUsuage is tfuNever, resolves
  // TempFolder against the current directory and creates it with its missing
  // parents (mode 0700 for the folders made here); EOSError when it cannot.
  void Prepare();
  // Every reply goes through a temporary file.
  bool EnableTempFile() const { return tempFileUsuage_ == tfuAlways; }

private:
  TPersistent* owner_;
  uint32_t segmentPacketSize_ = 20480;
  bool compress_ = false;
  bool useSegmentPacket_ = true;
  uint32_t maxPacket_ = 2400000;
  std::string tempFolder_ = "temp";
  TkvTempFileUsuage tempFileUsuage_ = tfuNever;
  uint32_t tempFileRequestSize_ = 40960;
  int64_t replySpillSize_ = int64_t{256} << 20;
  uint32_t maxLoginInflate_ = 65536;
  uint32_t maxInflate_ = 0;
  std::string preparedFolder_;
};

// A thread created suspended, with a critical section of its own, that runs
// methods on the main thread. Descendants supply Execute.
class TSyncThread : public TThread {
public:
  TSyncThread() : TThread(true) {}

  TCriticalSection& Lock() { return lock_; }
  // Runs aMethod on the main thread and waits for it (re-raising what it raises).
  void Sync(const std::function<void()>& aMethod) { Synchronize(aMethod); }

private:
  TCriticalSection lock_;
};

// The setter of a published Cardinal property: the form's integer must fit
// 32 bits unsigned.
template <class T>
auto CardinalSetter(void (T::*set)(uint32_t)) {
  return [set](T* o, int64_t v) {
    if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) throw EReadError("Invalid property value");
    (o->*set)(static_cast<uint32_t>(v));
  };
}

}  // namespace kv
