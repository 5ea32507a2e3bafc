/*
 * Keeps users in named groups on two levels: a manager owns the groups, and a group owns entries
 * that pair a name with a counted reference to a user. Adding through the manager finds the group,
 * makes the entry and then points the user's Group back at it; removal clears that link first and
 * the entry second. Group methods take the group's own lock and call one another while holding it,
 * so that lock must be re-entrant. The manager's list of groups is walked here without a lock.
 */
#include "server/UserGroups.h"

#include <utility>

#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"
#include "server/User.h"

namespace kv {

// ---- TUserGroup ----------------------------------------------------------

TUserGroup::~TUserGroup() {
  // Covers users whose entry was dropped while their Group still pointed here. The weak reference
  // skips users already freed, and the comparison spares a user that has since been linked to
  // another group.
  for (const auto& w : linked_)
    if (auto user = w.lock(); user && user->Group == this) user->Group = nullptr;
  for (const TEntry& e : users_)
    if (e.User && e.User->Group == this) e.User->Group = nullptr;
}

void TUserGroup::Link(TkvUser* aUser) {
  TLock lock(usersLock_);
  // Pruning on each link keeps linked_ from growing with users that are gone or have moved on.
  // Linking the same user twice leaves two references, which does no harm: the destructor clears
  // Group at the first and the second no longer matches.
  std::erase_if(linked_, [this](const std::weak_ptr<TkvUser>& w) {
    auto user = w.lock();
    return !user || user->Group != this;
  });
  aUser->Group = this;
  linked_.push_back(aUser->weak_from_this());
}

void TUserGroup::CheckIndex(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= static_cast<int32_t>(users_.size())) throw EListError(Format(SListIndexError, aIndex));
}

// A null user is accepted and makes an entry with a name only, which still counts towards
// MaxCount. Nothing here compares users, so one user can have several entries.
bool TUserGroup::Add(const std::string& aUserName, TkvUser* aUser) {
  std::shared_ptr<TkvUser> ref = aUser ? aUser->weak_from_this().lock() : nullptr;
  if (aUser && !ref) return false;
  TLock lock(usersLock_);
  // With MaxCount 2, two entries present refuse the third.
  if (MaxCount > 0 && static_cast<int32_t>(users_.size()) >= MaxCount) return false;
  if (UniqueNames && IndexOfName(aUserName) >= 0) return false;
  users_.push_back({aUserName, std::move(ref)});
  return true;
}

// The user's Group is not touched here; linked_ still remembers a linked user, so the destructor
// can clear the pointer later.
void TUserGroup::Delete(int32_t aIndex) {
  std::shared_ptr<TkvUser> released;  // a last reference goes after the lock
  TLock lock(usersLock_);
  CheckIndex(aIndex);
  released = std::move(users_[static_cast<size_t>(aIndex)].User);
  users_.erase(users_.begin() + aIndex);
}

void TUserGroup::Clear() {
  // Declared before the lock and so destroyed after it: users whose last reference was here are
  // freed with the lock already released.
  std::vector<TEntry> released;
  TLock lock(usersLock_);
  released.swap(users_);
}

// The reads take the lock too: it keeps them off a list being changed.
int32_t TUserGroup::Count() const {
  TLock lock(usersLock_);
  return static_cast<int32_t>(users_.size());
}

std::string TUserGroup::GetNames(int32_t aIndex) const {
  TLock lock(usersLock_);
  CheckIndex(aIndex);
  return users_[static_cast<size_t>(aIndex)].Name;
}

// Null for an entry made without a user. The lock ends with the call, so the pointer is good only
// while this entry or another owner keeps the user.
TkvUser* TUserGroup::GetUsers(int32_t aIndex) const {
  TLock lock(usersLock_);
  CheckIndex(aIndex);
  return users_[static_cast<size_t>(aIndex)].User.get();
}

// The first match wins, and a null argument matches the first entry that has no user.
int32_t TUserGroup::IndexOf(const TkvUser* aUser) const {
  TLock lock(usersLock_);
  for (size_t i = 0; i < users_.size(); ++i)
    if (users_[i].User.get() == aUser) return static_cast<int32_t>(i);
  return -1;
}

int32_t TUserGroup::IndexOfName(const std::string& aName) const {
  TLock lock(usersLock_);
  for (size_t i = 0; i < users_.size(); ++i)
    if (SameText(users_[i].Name, aName)) return static_cast<int32_t>(i);
  return -1;
}

// With three entries of which one is stopping, two users are appended and 3 is returned. A null
// list appends nothing and still gives the count.
int32_t TUserGroup::GetUserList(TList* aList) {
  TLock lock(usersLock_);
  for (const TEntry& e : users_)
    if (aList && e.User && !e.User->GetStop()) aList->Add(e.User.get());
  return static_cast<int32_t>(users_.size());
}

int32_t TUserGroup::GetUserList(TkvUserList& aList) {
  TLock lock(usersLock_);
  for (const TEntry& e : users_)
    if (e.User && !e.User->GetStop()) aList.push_back(e.User);
  return static_cast<int32_t>(users_.size());
}

void TUserGroup::GetUSerNameList(TStrings* aList) {
  if (!aList) return;
  TLock lock(usersLock_);
  for (const TEntry& e : users_)
    if (e.User && !e.User->GetStop()) aList->Add(e.Name);
}

// ---- TGroupMgr -----------------------------------------------------------

TGroupMgr::TGroupMgr(TComponent* AOwner) : TKVBase(AOwner) {}

TGroupMgr::~TGroupMgr() {
  // Clearing here, instead of leaving it to the vector, keeps the last-first order of Clear on
  // destruction too.
  Quietly([&] { Clear(); });
}

std::unique_ptr<TUserGroup> TGroupMgr::CreateGroup(const std::string& aName) {
  auto group = std::make_unique<TUserGroup>();
  group->Name = aName;
  group->Owner = this;
  // Read once at creation, so a later change of AllowDuplicateName does not reach groups that
  // already exist.
  group->UniqueNames = !allowDuplicateName_;
  return group;
}

TUserGroup* TGroupMgr::GetGroupByName(const std::string& aName) {
  const int32_t i = IndexOfName(aName);
  if (i >= 0) return groups_[static_cast<size_t>(i)].get();
  // A mere lookup can add a group this way: with AutoCreateGroup set, DeleteUser or GetUserList
  // given an unknown group name leaves a new empty group behind.
  return autoCreateGroup_ ? AddGroup(aName) : nullptr;
}

TUserGroup* TGroupMgr::AddGroup(const std::string& aName) {
  const int32_t i = IndexOfName(aName);
  if (i >= 0) return groups_[static_cast<size_t>(i)].get();
  // Tested after the search, so an existing group is still returned when the limit is reached.
  if (maxGroupCount_ != 0 && Count() >= maxGroupCount_) return nullptr;
  groups_.push_back(CreateGroup(aName));
  return groups_.back().get();
}

void TGroupMgr::DeleteGroup(int32_t aIndex) {
  if (aIndex < 0 || aIndex >= Count()) throw EListError(Format(SListIndexError, aIndex));
  // The group leaves the list before it is destroyed at the end of the function, so nothing run by
  // its destructor finds it there. Later groups move down by one index.
  std::unique_ptr<TUserGroup> gone = std::move(groups_[static_cast<size_t>(aIndex)]);
  groups_.erase(groups_.begin() + aIndex);
}

void TGroupMgr::Clear() {
  while (!groups_.empty()) {
    std::unique_ptr<TUserGroup> gone = std::move(groups_.back());
    groups_.pop_back();
  }
}

void TGroupMgr::ClearUserOnly() {
  for (const auto& g : groups_) g->Clear();
}

// Link runs only after Add has succeeded, so a refusal leaves an earlier link as it was. Entries
// the user has in other groups stay; Group names just the latest one.
TUserGroup* TGroupMgr::AddUser(const std::string& aGroupName, const std::string& aUserName, TkvUser* aUser) {
  const int32_t i = IndexOfName(aGroupName);
  if (i < 0) return nullptr;
  TUserGroup* group = groups_[static_cast<size_t>(i)].get();
  if (!group->Add(aUserName, aUser)) return nullptr;
  if (aUser) group->Link(aUser);
  return group;
}

void TGroupMgr::DeleteUser(TkvUser* aUser) {
  if (!aUser || !aUser->Group) return;
  TUserGroup* group = aUser->Group;
  // Cleared before the entry goes, because that entry may hold the last reference and aUser must
  // not be touched afterwards.
  aUser->Group = nullptr;
  DeleteUser(aUser, group);
}

void TGroupMgr::DeleteUser(TkvUser* aUser, TUserGroup* aGroup) {
  if (!aGroup || !aUser) return;
  std::shared_ptr<TkvUser> keep;  // a last reference goes after the lock
  // Held across the search and the deletion, so the index cannot come to mean another entry in
  // between. Only the first entry of the user is removed.
  TLock lock(aGroup->UsersLock());
  const int32_t i = aGroup->IndexOf(aUser);
  if (i < 0) return;
  // Delete drops its own reference on return, while this outer lock is still held; keep carries
  // the user past it.
  keep = aUser->weak_from_this().lock();
  aGroup->Delete(i);
}

void TGroupMgr::DeleteUser(TkvUser* aUser, const std::string& aGroupName) {
  DeleteUser(aUser, GetGroupByName(aGroupName));
}

TUserGroup* TGroupMgr::GetUsers(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) throw EListError(Format(SListIndexError, aIndex));
  return groups_[static_cast<size_t>(aIndex)].get();
}

int32_t TGroupMgr::IndexOfName(const std::string& aName) const {
  for (size_t i = 0; i < groups_.size(); ++i)
    if (SameText(groups_[i]->Name, aName)) return static_cast<int32_t>(i);
  return -1;
}

TUserGroup* TGroupMgr::Find(const TkvUser* aUser) const {
  // Counts down with an unsigned index: three groups are visited as 2, 1, 0, and an empty list
  // ends at once.
  for (size_t i = groups_.size(); i-- > 0;)
    if (groups_[i]->IndexOf(aUser) >= 0) return groups_[i].get();
  return nullptr;
}

TUserGroup* TGroupMgr::FindGroupByName(const std::string& aUserName) const {
  for (size_t i = groups_.size(); i-- > 0;)
    if (groups_[i]->IndexOfName(aUserName) >= 0) return groups_[i].get();
  return nullptr;
}

TkvUser* TGroupMgr::FindUserByName(const std::string& aUserName, const std::string& aGroupName) const {
  const int32_t g = IndexOfName(aGroupName);
  if (g < 0) return nullptr;
  TUserGroup* group = groups_[static_cast<size_t>(g)].get();
  // Search and read share one hold of the lock; otherwise a deletion between them could make
  // GetUsers throw or return someone else.
  TLock lock(group->UsersLock());
  const int32_t i = group->IndexOfName(aUserName);
  return i < 0 ? nullptr : group->GetUsers(i);
}

// Searches from the first group on, while FindGroupByName starts at the last, so for a name held
// in two groups they can settle on different ones.
TkvUser* TGroupMgr::FindUserByName(const std::string& aUserName) const {
  for (const auto& group : groups_) {
    TLock lock(group->UsersLock());
    const int32_t i = group->IndexOfName(aUserName);
    if (i >= 0) return group->GetUsers(i);
  }
  return nullptr;
}

void TGroupMgr::GetGroupList(TStrings* aList) const {
  if (!aList) return;
  std::string text;
  for (const auto& g : groups_) text += g->Name + "\r\n";
  aList->SetText(text);
}

int32_t TGroupMgr::GetUserList(const std::string& aGroupName, TList* aList) {
  TUserGroup* group = GetGroupByName(aGroupName);
  return group ? group->GetUserList(aList) : 0;
}

int32_t TGroupMgr::GetUserList(const std::string& aGroupName, TkvUserList& aList) {
  TUserGroup* group = GetGroupByName(aGroupName);
  return group ? group->GetUserList(aList) : 0;
}

int32_t TGroupMgr::Space() const {
  if (maxGroupCount_ == 0) return -1;
  const int32_t left = static_cast<int32_t>(maxGroupCount_) - Count();
  // Lowering the limit keeps existing groups, so the difference can be negative. Limit 4 with 5
  // groups gives -1, which would read as no limit without this clamp.
  return left < 0 ? 0 : left;
}

namespace {
[[maybe_unused]] const bool groupMgrRegistered = [] {
  RegisterClass<TGroupMgr>("TGroupMgr", "TKVBase")
      .Int(
          "MaxGroupCount", &TGroupMgr::MaxGroupCount,
          [](TGroupMgr* o, int32_t v) {
            // Checked before the cast to 16 bits: 65536 would wrap to 0 and mean no limit.
            if (v < 0 || v > UINT16_MAX) throw EReadError("Invalid property value");
            o->SetMaxGroupCount(static_cast<uint16_t>(v));
          },
          0)
      .Bool("AllowDuplicateName", &TGroupMgr::AllowDuplicateName, &TGroupMgr::SetAllowDuplicateName, false)
      .Bool("AutoCreateGroup", &TGroupMgr::AutoCreateGroup, &TGroupMgr::SetAutoCreateGroup, false);
  return true;
}();
}  // namespace

}  // namespace kv
