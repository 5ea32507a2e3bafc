#pragma once
// The request kinds every server serves itself: the login, user-to-user
// messages, the user list, named locks, business objects, server time,
// plug-ins, unique ids, global variables, the per-user file commands and the
// handshake. A server installs one of these as its default handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/RequestKinds.h"

namespace kv {

class TKavlonBase;
class TkvUser;
class TmList;
class TObject;
class TStream;

// Writes the dataset a business object answered with as a dataset packet of
// all its records into aStream and gives the record count; False when it
// could not be written.
using TkvDatasetPacketWriter =
    std::function<bool(TkvUser* aUser, TObject* aDataset, TStream& aStream, int32_t& aRecordCount)>;

// The default writer: a dataset of the data-access layer, all its records
// and fields, as a dataset packet; the count is its record count. False for
// any other object, or when the packet could not be written.
bool WriteDatasetPacket(TkvUser* aUser, TObject* aDataset, TStream& aStream, int32_t& aRecordCount);

class TkvBuiltinRequests : public TkvRequestKinds {
public:
  void Execute(TkvUser* aUser, TkvRequestKind aKind, TmList* aList) override;

  // The handlers, one per kind; each answers through aUser.
  virtual void ExecLogin(TkvUser* aUser, TmList* aList);
  virtual void ExecBroadcast(TkvUser* aUser, TmList* aList);
  virtual void ExecUserList(TkvUser* aUser, TmList* aList);
  virtual void ExecClientMsg(TkvUser* aUser, TmList* aList);
  virtual void ExecLock(TkvUser* aUser, TmList* aList, bool aLock);
  virtual void ExecChecklock(TkvUser* aUser, TmList* aList);
  virtual void ExecBO(TkvUser* aUser, TmList* aList);
  virtual void ExecServerTime(TkvUser* aUser, TmList* aList);
  virtual void ExecPlugin(TkvUser* aUser, TmList* aList);
  virtual void ExecClientWaitMsg(TkvUser* aUser, TmList* aList);
  virtual void ExecClientWaitMsgResponse(TkvUser* aUser, TmList* aList);
  virtual void ExecUniqueID(TkvUser* aUser, TmList* aList);
  virtual void ExecGlobalVar(TkvUser* aUser, TmList* aList);
  virtual void ExecFileService(TkvUser* aUser, TmList* aList);
  virtual void ExecShakeHand(TkvUser* aUser, TmList* aList);

  // aUser's named lock operations through the user's lock store: False
  // without a store. OnGetLockName may change owner and name first.
  static bool LockServer(TkvUser* aUser, const std::string& aName, int32_t aLockTime);
  static bool UnLockServer(TkvUser* aUser, const std::string& aName);

  // Sent to clients at login as DATEFORMAT.
  std::string ShortDateFormat = "yyyy-mm-dd";
  // Writes business-object datasets; without it such an answer is kErrStreamData.
  TkvDatasetPacketWriter DatasetWriter = WriteDatasetPacket;

private:
  void RunClientMsg(TkvUser* aUser, TmList* aList, bool aShakeHand);

  // An open WAMSG question: who was asked and under which request ID. One
  // per asker (a client waits for one answer at a time), keyed by its id.
  struct TWaitQuestion {
    std::weak_ptr<TkvUser> Asker;
    uint32_t Asked = 0;
    int32_t ID = 0;
  };
  void AddQuestion(TkvUser* aAsker, TkvUser* aAsked, int32_t aID);
  // Whether aAnswerer was asked aAsker's question aID; the question is
  // closed when it was.
  bool TakeQuestion(TkvUser* aAsker, TkvUser* aAnswerer, int32_t aID);

  // Logins past the user-limit check that have not finished, per server; of
  // them only those not listed yet count beside the listed users. Taken under
  // the server's user-list lock.
  bool Reserve(const TKavlonBase* aServer, const TkvUser* aUser, size_t aListed, uint32_t aMaxUsers);
  void Unreserve(const TKavlonBase* aServer, const TkvUser* aUser);
  std::mutex reservedMx_;
  std::unordered_map<const TKavlonBase*, std::vector<const TkvUser*>> reserved_;

  std::mutex questionsMx_;
  std::unordered_map<uint32_t, TWaitQuestion> questions_;
  size_t pruneAt_ = 64;
};

}  // namespace kv
