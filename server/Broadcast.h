#pragma once
// Server messages to many users, and the named message channels. The server
// owns one broadcaster and each user one; none is there until an application
// (or the broadcast unit) installs them.
#include <string>

#include "platform/rtl/Lists.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TkvUser;
class TmList;

class TkvBroadcast : public TObject {
public:
  // The user this broadcaster works for (nullptr for the server's own).
  virtual void Init(TObject* aUser) = 0;
  // Called after each request of the owning user.
  virtual void Clear() = 0;
  // A server message to every connected user except those in aList.
  virtual void BroadcastMsg(TObject* aServer, const std::string& aCommand, const Variant& aData, TList* aList,
                            bool aThread) = 0;
  // A server message to exactly the users in aList.
  virtual void BroadcastGroupMsg(TObject* aServer, const std::string& aCommand, const Variant& aData,
                                 TList* aList, bool aCheck) = 0;
  // Relays a client's BROADCAST request (aUser is the sender) and answers
  // the sender unless it asked for no result.
  virtual void ExecuteUserMsg(TObject* aUser, TmList* aList) = 0;
};

// One channel of the registry.
class TkvMsgExItem : public TObject {};

// The channel registry.
class TkvMsgEx : public TObject {
public:
  // One free channel per registered name (at each open).
  virtual void Reset() = 0;
  // Claims channel aName for aUser; aItem is the channel, nullptr on failure.
  virtual bool Add(TkvUser* aUser, const std::string& aName, TkvMsgExItem*& aItem) = 0;
  // Frees a channel at the end of its holder's connection.
  virtual void Delete(TkvMsgExItem* aItem) = 0;
};

}  // namespace kv
