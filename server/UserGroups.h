#pragma once
// Named groups of connected users. An application keeps a group manager
// beside its server and adds users from its login handler and removes them
// from its logout handler; the user's Group field is the one link back.
//
// A group holds a reference to each of its users, so a user whose
// connection ended stays readable until the application deletes it from the
// group: a group never reads a user that is gone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/KvBase.h"
#include "platform/app/CriticalSections.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/Lists.h"
#include "server/Server.h"

namespace kv {

class TGroupMgr;
class TkvUser;

class TUserGroup : public TObject {
public:
  TUserGroup() = default;
  // Frees the entries, not the users; users still linked here forget it.
  ~TUserGroup() override;
  TUserGroup(const TUserGroup&) = delete;
  TUserGroup& operator=(const TUserGroup&) = delete;
  std::string ClassName() const override { return "TUserGroup"; }

  bool UniqueNames = false;  // refuse a name the group holds (case ignored)
  int32_t MaxCount = 0;      // 0 or less: no limit
  std::string Name;
  TGroupMgr* Owner = nullptr;

  // False when the group is full, the name is taken under UniqueNames, or
  // the user is not shared-owned (a group keeps a reference to it).
  bool Add(const std::string& aUserName, TkvUser* aUser);
  void Delete(int32_t aIndex);  // EListError when out of range
  void Clear();

  int32_t Count() const;
  std::string GetNames(int32_t aIndex) const;  // EListError when out of range
  TkvUser* GetUsers(int32_t aIndex) const;     // EListError when out of range
  int32_t IndexOf(const TkvUser* aUser) const;
  int32_t IndexOfName(const std::string& aName) const;

  // Appends the users that are not stopping; the result counts every entry.
  int32_t GetUserList(TList* aList);
  // The same as references: a caller that hands the users on (for example
  // to the server's group broadcast) keeps them alive with this list.
  int32_t GetUserList(TkvUserList& aList);
  // Appends the names of the users that are not stopping.
  void GetUSerNameList(TStrings* aList);

  TCriticalSection& UsersLock() { return usersLock_; }

private:
  friend class TGroupMgr;
  struct TEntry {
    std::string Name;
    std::shared_ptr<TkvUser> User;
  };
  void CheckIndex(int32_t aIndex) const;
  // Points the user's Group here; a group that goes clears the links that
  // still point at it, of users it holds and of users it dropped.
  void Link(TkvUser* aUser);

  std::vector<TEntry> users_;
  std::vector<std::weak_ptr<TkvUser>> linked_;
  mutable TCriticalSection usersLock_;
};

class TGroupMgr : public TKVBase {
public:
  explicit TGroupMgr(TComponent* AOwner);
  ~TGroupMgr() override;
  std::string ClassName() const override { return "TGroupMgr"; }

  uint16_t MaxGroupCount() const { return maxGroupCount_; }
  void SetMaxGroupCount(uint16_t aValue) { maxGroupCount_ = aValue; }
  // Copied, negated, into each group as it is created.
  bool AllowDuplicateName() const { return allowDuplicateName_; }
  void SetAllowDuplicateName(bool aValue) { allowDuplicateName_ = aValue; }
  bool AutoCreateGroup() const { return autoCreateGroup_; }
  void SetAutoCreateGroup(bool aValue) { autoCreateGroup_ = aValue; }

  // The group of that name; a missing one is made when AutoCreateGroup is
  // set (nil when no more groups are allowed).
  TUserGroup* GetGroupByName(const std::string& aName);
  // The existing group of that name, else a new one unless the limit is
  // reached (nil then).
  TUserGroup* AddGroup(const std::string& aName);
  void DeleteGroup(int32_t aIndex);  // EListError when out of range
  // Frees every group, the last first.
  void Clear();
  // Empties every group and keeps the groups.
  void ClearUserOnly();

  // Adds the user to an existing group (never made here) and links the
  // user to it; nil when there is no such group or the group refuses.
  TUserGroup* AddUser(const std::string& aGroupName, const std::string& aUserName, TkvUser* aUser);
  // Removes the user from the group it is linked to and clears the link.
  void DeleteUser(TkvUser* aUser);
  // Remove the user's entry from one group; the link is left alone.
  void DeleteUser(TkvUser* aUser, TUserGroup* aGroup);
  void DeleteUser(TkvUser* aUser, const std::string& aGroupName);

  int32_t Count() const { return static_cast<int32_t>(groups_.size()); }
  TUserGroup* GetUsers(int32_t aIndex) const;  // the group; EListError when out of range
  int32_t IndexOfName(const std::string& aName) const;

  // The last group holding the user, or holding a user of that name.
  TUserGroup* Find(const TkvUser* aUser) const;
  TUserGroup* FindGroupByName(const std::string& aUserName) const;
  // The user of that name in that group; in the first group holding one.
  TkvUser* FindUserByName(const std::string& aUserName, const std::string& aGroupName) const;
  TkvUser* FindUserByName(const std::string& aUserName) const;

  // The group names, one per line, replace the list's text.
  void GetGroupList(TStrings* aList) const;
  // The group's live users; 0 when there is no such group.
  int32_t GetUserList(const std::string& aGroupName, TList* aList);
  int32_t GetUserList(const std::string& aGroupName, TkvUserList& aList);

  // -1 without a limit, else the groups still allowed (never below 0).
  int32_t Space() const;

  // The manager's own list is not locked by its operations: a program that
  // changes groups while other threads look them up brackets both.
  void Lock() { groupLock_.Enter(); }
  void UnLock() { groupLock_.Leave(); }

protected:
  // A new group, not yet in the list; a descendant may make its own class.
  virtual std::unique_ptr<TUserGroup> CreateGroup(const std::string& aName);

private:
  std::vector<std::unique_ptr<TUserGroup>> groups_;
  TCriticalSection groupLock_;
  uint16_t maxGroupCount_ = 0;
  bool allowDuplicateName_ = false;
  bool autoCreateGroup_ = false;
};

}  // namespace kv
