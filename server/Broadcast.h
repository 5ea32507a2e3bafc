#pragma once
// Server messages to many users, and the named message channels. The server
// owns one broadcaster and one channel registry, each user one broadcaster;
// the server creates them, and an application or a test may install others
// (every operation is virtual).
//
// Users are held by shared_ptr while a message goes out to them, and no send
// happens under the server's user-list lock: the list is copied under it, so
// that a slow peer cannot stall logins and logouts.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CompactHeap.h"
#include "platform/app/CriticalSections.h"
#include "platform/rtl/Lists.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TkvUser;
class TmList;
class TStrings;
class TkvServermsgThread;

class TkvBroadcast : public TObject {
public:
  KV_COMPACT_NEW
  TkvBroadcast() = default;
  // aServer is the server it works for, aOwner the user that owns it
  // (nullptr for the server's own).
  TkvBroadcast(TObject* aServer, TObject* aOwner) : server_(aServer), owner_(aOwner) {}
  // Ends the message thread, if one was made.
  ~TkvBroadcast() override;
  std::string ClassName() const override { return "TkvBroadcast"; }

  // The user this broadcaster works for (nullptr for the server's own).
  virtual void Init(TObject* aUser) { owner_.store(aUser); }
  // Called after each request of the owning user.
  virtual void Clear() {}
  // A server message to every connected user except those in aList (of
  // TkvUser*; nullptr excludes nobody). With aThread the call does not wait
  // for the sends: each user's copy goes through the user's deferred sends,
  // or, while the server is being designed, the message is queued on this
  // broadcaster's message thread (made on first use).
  virtual void BroadcastMsg(TObject* aServer, const std::string& aCommand, const Variant& aData, TList* aList,
                            bool aThread);
  // A server message to exactly the users in aList, in its order. With
  // aCheck only users found in the server's user list get it.
  virtual void BroadcastGroupMsg(TObject* aServer, const std::string& aCommand, const Variant& aData, TList* aList,
                                 bool aCheck);
  // The BROADCAST request of aUser (after its permission check): the
  // server's OnRelayMessage may add DATAEX, then DoUserMsg.
  virtual void ExecuteUserMsg(TkvUser* aUser, TmList* aList);
  // Relays aList (SENDER written from aUser's login name, ID 0) to the users
  // named in USERS (all others when empty) and, unless NORESULT, answers
  // aUser with RESULT True and COUNTER.
  virtual void DoUserMsg(TkvUser* aUser, TmList* aList);

  TObject* Server() const { return server_; }
  TObject* Owner() const { return owner_.load(); }
  // The message thread (nullptr until a designed server's first thread
  // broadcast), and its end: the server ends it before it goes.
  TkvServermsgThread* MessageThread();
  void StopThread();

  // The names of a USERS text: comma-separated, each trimmed; an empty name
  // between two commas counts, a trailing comma adds none.
  static std::vector<std::string> SplitUsers(const std::string& aUsers);

private:
  TObject* server_ = nullptr;
  std::atomic<TObject*> owner_{nullptr};
  std::mutex threadLock_;
  std::shared_ptr<TkvServermsgThread> thread_;
};

class TkvMsgEx;

// One named channel. A channel is free or held by one user; the registry
// keeps every channel object as long as it lives, so a pointer to a channel
// never dangles while the registry is there.
class TkvMsgExItem : public TObject {
public:
  TkvMsgExItem() = default;
  std::string ClassName() const override { return "TkvMsgExItem"; }

  // To every other channel that has a user; the number reached.
  int32_t Broadcast(const std::string& aCommand, const Variant& aData);
  // To this channel's user (True when it was there and not stopping).
  bool SendServerMsg(const std::string& aCommand, const Variant& aData);
  // To the channel aName, or to each channel named in aNames.
  bool SendMsgOther(const std::string& aName, const std::string& aCommand, const Variant& aData);
  void SendMsgOther(const TStrings& aNames, const std::string& aCommand, const Variant& aData);
  // The user of channel aName (nullptr when unknown or free).
  std::shared_ptr<TkvUser> FindUser(const std::string& aName);
  // Disconnects the holder, if any, and frees the channel's user.
  void Disconnect();
  bool HasUser();
  std::shared_ptr<TkvUser> User();
  int32_t GetValue();
  void SetValue(int32_t Value);
  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }
  int32_t Index() const { return index_.load(); }
  std::string Name();

private:
  friend class TkvMsgEx;
  // The channel's peer, by name, under the peer lock.
  TkvMsgExItem* Peer(const std::string& aName);

  TkvMsgEx* registry_ = nullptr;
  TCriticalSection peerLock_;  // peers_ and names_
  std::vector<TkvMsgExItem*> peers_;
  std::vector<std::string> names_;
  TCriticalSection lock_;  // the holder
  std::atomic<int32_t> index_{-1};
  TkvUser* holder_ = nullptr;  // identity only; never used to reach the user
  std::weak_ptr<TkvUser> user_;
};

// The channel registry (used with the server option soExtendedMsg).
class TkvMsgEx : public TObject {
public:
  TkvMsgEx() = default;
  ~TkvMsgEx() override;
  std::string ClassName() const override { return "TkvMsgEx"; }

  // Registers a channel name (nothing when it is registered already).
  virtual void AddNew(const std::string& aName);
  // One free channel per registered name (at each open).
  virtual void Reset();
  // Claims channel aName for aUser; aItem is the channel, nullptr on failure.
  // A taken channel passes to aUser when Replace is on, and its previous
  // holder is disconnected.
  virtual bool Add(TkvUser* aUser, const std::string& aName, TkvMsgExItem*& aItem);
  // Frees a channel at the end of its holder's connection: only while its
  // holder is departing (stopping), so that a holder whose channel was taken
  // over cannot free it under the newcomer.
  virtual void Delete(TkvMsgExItem* aItem);
  // The same for a known departing user: only while aUser holds the channel.
  virtual void Delete(TkvMsgExItem* aItem, TkvUser* aUser);
  // The holder of channel aName (nullptr when unregistered or free).
  std::shared_ptr<TkvUser> FindUser(const std::string& aName);

  // To the holders of all channels.
  void Broadcast(const std::string& aCommand, const Variant& aData);
  // To the holders whose login name is in aNames.
  void Broadcast(const TStrings& aNames, const std::string& aCommand, const Variant& aData);
  // From aUser's channel to every other channel.
  void Broadcast(TkvUser* aUser, const std::string& aCommand, const Variant& aData);
  // To aUser's own channel.
  void SendMsg(TkvUser* aUser, const std::string& aCommand, const Variant& aData);
  // From aUser's channel to channel aName, or to each channel of aNames.
  void SendMsg(TkvUser* aUser, const std::string& aName, const std::string& aCommand, const Variant& aData);
  void SendMsg(TkvUser* aUser, const TStrings& aNames, const std::string& aCommand, const Variant& aData);

  bool Replace() const { return replace_.load(); }
  void SetReplace(bool aValue) { replace_.store(aValue); }
  int32_t Count();
  std::vector<std::string> Names();
  // The channel aName (nullptr when unregistered).
  TkvMsgExItem* Item(const std::string& aName);

private:
  friend class TkvMsgExItem;
  int32_t IndexOf(const std::string& aName) const;  // under lock_
  bool Owns(TkvMsgExItem* aItem) const;             // under lock_
  std::vector<TkvMsgExItem*> Snapshot();

  TCriticalSection lock_;
  std::vector<std::unique_ptr<TkvMsgExItem>> channels_;
  std::vector<int32_t> values_;
  std::vector<bool> taken_;
  std::vector<std::string> names_;
  std::atomic<bool> replace_{true};
};

}  // namespace kv
