/*
 * Pushes server messages to connected users, whether to everyone, to a given list or relayed from
 * one user to others, and keeps a registry of named channels that each have at most one holder.
 * Broadcasts and relays save their message to a stream once and send those same bytes to each
 * addressee. Addressees are picked first and held by shared_ptr, so the sends run outside the
 * user-list, registry and channel locks. The registry keeps names, values, taken flags and channel
 * objects in parallel vectors. Each channel has its own copy of the names and peers, so
 * channel-to-channel sends do not enter the registry. Where registry and channel locks nest, the
 * registry's comes first.
 */
#include "server/Broadcast.h"

#include <algorithm>

#include "core/MessageList.h"
#include "core/StreamPool.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/ScopeExit.h"
#include "server/Server.h"
#include "server/ServerMsgThread.h"
#include "server/User.h"

namespace kv {

namespace {

// The pushed form of a server message, saved once for every addressee.
void SaveServerMsg(TKavlonBase* aServer, const std::string& aCommand, const Variant& aData, TMemoryStream& aOut) {
  TPooledList list(aServer);
  list->WriteString("TYPE", "SERVERMSG");
  list->WriteString("COMMAND", aCommand);
  // Null data leaves DATA out altogether, so a receiver can tell "no data" from an empty value.
  if (!aData.IsNull()) list->WriteArray("DATA", aData);
  list->WriteInteger("ID", 0);
  list->SaveToStream(aOut);
}

// Compares addresses only and does not read the listed users; a null list contains nobody.
bool Listed(const TList* aList, const TkvUser* aUser) {
  return aList && aList->IndexOf(const_cast<void*>(static_cast<const void*>(aUser))) >= 0;
}

bool NameIn(const std::vector<std::string>& aNames, const std::string& aName) {
  return std::any_of(aNames.begin(), aNames.end(), [&](const std::string& n) { return SameText(n, aName); });
}

bool NameIn(const TStrings& aNames, const std::string& aName) {
  for (int32_t i = 0; i < aNames.Count(); ++i)
    if (SameText(aNames.Get(i), aName)) return true;
  return false;
}

// A user's login name, read under its server's user-list lock (a repeated
// login changes it under that lock).
std::string LoginName(TkvUser& aUser) {
  // Without a server there is no list lock to take, so the name is read directly.
  TKavlon* server = aUser.Server();
  if (!server) return aUser.UserInfo().UserName;
  TUserListLock listLock(*server);
  return aUser.UserInfo().UserName;
}

}  // namespace

// ---- broadcaster ------------------------------------------------------------------

TkvBroadcast::~TkvBroadcast() { StopThread(); }

TkvServermsgThread* TkvBroadcast::MessageThread() {
  // The lock covers only reading the handle. The returned pointer does not keep the thread alive,
  // so it must not be used once StopThread may have run.
  std::lock_guard lock(threadLock_);
  return thread_.get();
}

void TkvBroadcast::StopThread() {
  std::shared_ptr<TkvServermsgThread> thread;
  {
    std::lock_guard lock(threadLock_);
    // Moving the handle out under the lock leaves thread_ empty, so a second call finds nothing to
    // end and a later broadcast can make a new thread. The join then happens without the lock, and
    // callers of MessageThread do not wait for it.
    thread = std::move(thread_);
  }
  thread.reset();  // the owner's handle: terminates, wakes and joins
}

void TkvBroadcast::BroadcastMsg(TObject* aServer, const std::string& aCommand, const Variant& aData, TList* aList,
                                bool aThread) {
  auto* server = dynamic_cast<TKavlonBase*>(aServer);
  if (!server) return;
  if (aThread && server->ComponentState().Contains(csDesigning)) {
    auto item = std::make_unique<TkvBrMsgItem>(server);
    SaveServerMsg(server, aCommand, aData, item->Message());
    if (aList)
      for (Pointer p : aList->Items()) item->Exclude().push_back(static_cast<const TkvUser*>(p));
    // Creating the thread and queuing the item share one lock, so StopThread cannot take the
    // thread away between the two steps.
    std::lock_guard lock(threadLock_);
    if (!thread_) thread_ = TThread::Create<TkvServermsgThread>(server);
    thread_->Add(std::move(item));
    return;
  }
  TPooledStream stream;
  SaveServerMsg(server, aCommand, aData, *stream.get());
  TkvUserList users;
  server->GetUnlockedUserList(users);
  for (const auto& user : users) {
    // Checked again before each user: once the server leaves the listening state, the remaining
    // users get nothing.
    if (server->State() != ssListening) break;
    if (!user || user->GetStop() || Listed(aList, user.get())) continue;
    if (aThread) {
      // Each worker reads its own copy.
      auto copy = std::make_unique<TMemoryStream>();
      copy->CopyFrom(*stream.get(), 0);
      // release() gives up ownership, so the copy must not be touched here after this call.
      user->ThreadSendStream(copy.release(), 0, false);
    } else {
      // Runs on the calling thread, one user after another, so a slow connection delays those
      // behind it.
      user->SendData(stream.get());
    }
  }
}

void TkvBroadcast::BroadcastGroupMsg(TObject* aServer, const std::string& aCommand, const Variant& aData, TList* aList,
                                     bool aCheck) {
  auto* server = dynamic_cast<TKavlonBase*>(aServer);
  // A null list reaches nobody here, while in BroadcastMsg it excludes nobody.
  if (!server || !aList) return;
  TPooledStream stream;
  SaveServerMsg(server, aCommand, aData, *stream.get());
  TkvUserList listed;
  // Fetched once for the whole call; a user who connects later is not found in it and is skipped.
  if (aCheck) server->GetUnlockedUserList(listed);
  // The loop walks a copy, so changes to aList during the sends do not disturb it. A user listed
  // twice gets the message twice.
  const std::vector<Pointer> targets = aList->Items();
  for (Pointer p : targets) {
    auto* wanted = static_cast<TkvUser*>(p);
    if (!wanted) continue;
    std::shared_ptr<TkvUser> user;
    if (aCheck) {
      // Only the address is compared, so a pointer to a user who has already gone is not followed;
      // it simply finds no match.
      auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& u) { return u.get() == wanted; });
      if (it == listed.end()) continue;
      user = *it;
    } else {
      // The caller vouches that its users live; hold each while it is served.
      user = server->UserRef(wanted);
      if (!user) continue;
    }
    user->SendData(stream.get());
  }
}

void TkvBroadcast::ExecuteUserMsg(TkvUser* aUser, TmList* aList) {
  if (!aUser || !aList) return;
  TKavlon* server = aUser->Server();
  if (server && server->OnRelayMessage) {
    // Starts as Null so that DATAEX is written only when the handler has put something in it.
    Variant extra = Variant::Null();
    server->OnRelayMessage(server, aUser, extra);
    if (!extra.IsNull()) aList->WriteArray("DATAEX", extra);
  }
  DoUserMsg(aUser, aList);
}

// Each pass cuts off the text before the first comma and trims the rest. "a, b,,c," gives "a",
// "b", "" and "c": after "c" the rest is empty and the loop ends. A lone "," gives one empty name,
// so DoUserMsg does not treat it as an empty USERS meaning everyone.
std::vector<std::string> TkvBroadcast::SplitUsers(const std::string& aUsers) {
  std::vector<std::string> names;
  std::string rest = Trim(aUsers);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (comma == std::string::npos) {
      names.push_back(rest);
      break;
    }
    names.push_back(Trim(std::string_view(rest).substr(0, comma)));
    rest = Trim(std::string_view(rest).substr(comma + 1));
  }
  return names;
}

void TkvBroadcast::DoUserMsg(TkvUser* aUser, TmList* aList) {
  if (!aUser || !aList) return;
  TKavlon* server = aUser->Server();
  if (!server) return;
  const std::vector<std::string> names = SplitUsers(aList->ReadString("USERS", ""));
  const bool noResult = aList->ReadBoolean("NORESULT", false);
  // ID and SENDER must be set before the list is saved below, since the addressees receive the
  // saved bytes.
  aList->WriteInteger("ID", 0);
  // The sender is who the server says it is, never what the client wrote.
  aList->WriteString("SENDER", aUser->UserInfo().UserName);
  aList->AssignEvent(server);
  TPooledStream stream;
  aList->SaveToStream(*stream.get());

  // The addressees are chosen under the user-list lock, which guards the
  // users' login names; the sends go out after it is left.
  TkvUserList targets;
  {
    TUserListLock listLock(*server);
    const TkvUserList& users = listLock.List();
    for (auto it = users.rbegin(); it != users.rend(); ++it) {
      TkvUser* user = it->get();
      if (!user || user == aUser || user->GetStop()) continue;
      // An empty list of names selects all other users. Otherwise the match ignores case and takes
      // every connection with that login name, not just the first.
      if (!names.empty() && !NameIn(names, user->UserInfo().UserName)) continue;
      targets.push_back(*it);
    }
  }
  int32_t counter = 0;
  for (const auto& user : targets) {
    // A user may have begun to stop since the list lock was left, so this is tested again just
    // before sending.
    if (user->GetStop()) continue;
    user->SendData(stream.get());
    // Counts connections rather than names: USERS "a" with two users logged in as "a" gives
    // COUNTER 2, and a name nobody uses adds nothing.
    ++counter;
  }
  if (noResult || aUser->GetStop()) return;
  TPooledList reply(server);
  aUser->PrepareResult(reply.get(), true);
  reply->WriteInteger("COUNTER", counter);
  aUser->Send(reply.get());
}

// ---- channels ------------------------------------------------------------------------

std::shared_ptr<TkvUser> TkvMsgExItem::User() {
  // Add, Disconnect, Delete and Reset change user_ under this lock. The result is nullptr for a
  // free channel and also when its user object no longer exists.
  TLock lock(lock_);
  return user_.lock();
}

bool TkvMsgExItem::HasUser() { return User() != nullptr; }

bool TkvMsgExItem::SendServerMsg(const std::string& aCommand, const Variant& aData) {
  // The reference keeps the user alive through the send, and User() has already left the channel
  // lock by then.
  std::shared_ptr<TkvUser> user = User();
  if (!user || user->GetStop()) return false;
  user->SendServerMsg(aCommand, aData);
  return true;
}

int32_t TkvMsgExItem::Broadcast(const std::string& aCommand, const Variant& aData) {
  std::vector<TkvMsgExItem*> peers;
  {
    TLock lock(peerLock_);
    // Copied so that no send runs under the peer lock, which AddNew and Reset need. The pointers
    // stay good because the registry does not remove channels.
    peers = peers_;
  }
  int32_t reached = 0;
  for (TkvMsgExItem* peer : peers) {
    if (!peer || peer == this) continue;
    // One peer's failure does not stop the others.
    Quietly([&] {
      // Counted only after a send that succeeded, so free channels, stopping users and failed
      // sends are left out of the result.
      if (peer->SendServerMsg(aCommand, aData)) ++reached;
    });
  }
  return reached;
}

TkvMsgExItem* TkvMsgExItem::Peer(const std::string& aName) {
  TLock lock(peerLock_);
  // names_ and peers_ run in parallel: the same position gives a channel's name and its object.
  for (size_t i = 0; i < names_.size() && i < peers_.size(); ++i)
    if (SameText(names_[i], aName)) return peers_[i];
  return nullptr;
}

bool TkvMsgExItem::SendMsgOther(const std::string& aName, const std::string& aCommand, const Variant& aData) {
  TkvMsgExItem* peer = Peer(aName);
  // False for an unknown name as well as for a channel without a reachable user.
  return peer && peer->SendServerMsg(aCommand, aData);
}

void TkvMsgExItem::SendMsgOther(const TStrings& aNames, const std::string& aCommand, const Variant& aData) {
  for (int32_t i = 0; i < aNames.Count(); ++i) SendMsgOther(aNames.Get(i), aCommand, aData);
}

std::shared_ptr<TkvUser> TkvMsgExItem::FindUser(const std::string& aName) {
  TkvMsgExItem* peer = Peer(aName);
  return peer ? peer->User() : nullptr;
}

void TkvMsgExItem::Disconnect() {
  std::shared_ptr<TkvUser> user;
  {
    TLock lock(lock_);
    // Fetched before the reset, which would otherwise lose the only way to reach the user.
    user = user_.lock();
    user_.reset();
    holder_ = nullptr;
  }
  // Outside the lock: the user's close handling may come back here.
  if (user) user->Disconnect();
}

int32_t TkvMsgExItem::GetValue() {
  if (!registry_) return -1;
  // The value is stored in the registry, not in the channel, so the registry's lock guards it. -1
  // means no registry or no valid index, but is also the starting value of a channel, so a caller
  // cannot tell these apart.
  TLock lock(registry_->lock_);
  const int32_t i = index_.load();
  return i >= 0 && static_cast<size_t>(i) < registry_->values_.size() ? registry_->values_[static_cast<size_t>(i)] : -1;
}

void TkvMsgExItem::SetValue(int32_t Value) {
  if (!registry_) return;
  TLock lock(registry_->lock_);
  const int32_t i = index_.load();
  // Without a valid index the value is dropped silently.
  if (i >= 0 && static_cast<size_t>(i) < registry_->values_.size()) registry_->values_[static_cast<size_t>(i)] = Value;
}

std::string TkvMsgExItem::Name() {
  // Uses the channel's own copy of the names, so the registry lock is not needed; Reset rewrites
  // index_ and names_ together under this same lock.
  TLock lock(peerLock_);
  const int32_t i = index_.load();
  return i >= 0 && static_cast<size_t>(i) < names_.size() ? names_[static_cast<size_t>(i)] : std::string();
}

TkvMsgEx::~TkvMsgEx() = default;

// The position found is valid for names_, values_, taken_ and channels_ alike. Case is ignored, so
// "Main" and "MAIN" are one channel.
int32_t TkvMsgEx::IndexOf(const std::string& aName) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (SameText(names_[i], aName)) return static_cast<int32_t>(i);
  return -1;
}

bool TkvMsgEx::Owns(TkvMsgExItem* aItem) const {
  // The pointer is looked up by address before anyone reads through it, so a stale or foreign one
  // is refused.
  return aItem && std::any_of(channels_.begin(), channels_.end(), [&](const auto& c) { return c.get() == aItem; });
}

void TkvMsgEx::AddNew(const std::string& aName) {
  TLock lock(lock_);
  if (IndexOf(aName) >= 0) return;
  // The four vectors must grow together, since one index serves them all.
  names_.push_back(aName);
  values_.push_back(-1);
  taken_.push_back(false);
  auto item = std::make_unique<TkvMsgExItem>();
  TkvMsgExItem* added = item.get();
  item->registry_ = this;
  // The size before the push is the new channel's position: with two channels registered, the
  // third gets index 2.
  item->index_.store(static_cast<int32_t>(channels_.size()));
  channels_.push_back(std::move(item));
  {
    TLock peers(added->peerLock_);
    // The newcomer gets the full lists, itself included, because Name() looks up its own index
    // there and Broadcast skips itself by address.
    added->names_ = names_;
    added->peers_.clear();
    for (const auto& c : channels_) added->peers_.push_back(c.get());
  }
  // The older channels already hold the earlier entries and need only the new one appended, in the
  // same order as in the registry.
  for (const auto& c : channels_) {
    if (c.get() == added) continue;
    TLock peers(c->peerLock_);
    c->names_.push_back(aName);
    c->peers_.push_back(added);
  }
}

void TkvMsgEx::Reset() {
  TLock lock(lock_);
  // The channel objects stay (users of an earlier opening may still point at
  // them); each becomes free, with its index, the names and all peers.
  std::vector<TkvMsgExItem*> all;
  for (const auto& c : channels_) all.push_back(c.get());
  for (size_t i = 0; i < channels_.size(); ++i) {
    TkvMsgExItem* c = channels_[i].get();
    {
      // Scoped so that the holder's lock is left before the peer lock is taken.
      TLock held(c->lock_);
      c->user_.reset();
      c->holder_ = nullptr;
    }
    TLock peers(c->peerLock_);
    c->index_.store(static_cast<int32_t>(i));
    c->names_ = names_;
    c->peers_ = all;
    values_[i] = -1;
    taken_[i] = false;
  }
}

bool TkvMsgEx::Add(TkvUser* aUser, const std::string& aName, TkvMsgExItem*& aItem) {
  aItem = nullptr;
  if (!aUser) return false;
  std::shared_ptr<TkvUser> user = aUser->weak_from_this().lock();
  if (!user) return false;  // a channel holds its user by reference
  std::shared_ptr<TkvUser> previous;
  {
    TLock lock(lock_);
    const int32_t i = IndexOf(aName);
    if (i < 0) return false;
    TkvMsgExItem* c = channels_[static_cast<size_t>(i)].get();
    TLock held(c->lock_);
    if (taken_[static_cast<size_t>(i)]) {
      // With Replace off a taken channel is refused even to the user who already holds it.
      if (!replace_.load()) return false;
      // A user who claims a channel again is not treated as a previous holder, or the call would
      // disconnect its own caller.
      if (c->holder_ != aUser) previous = c->user_.lock();
    }
    taken_[static_cast<size_t>(i)] = true;
    c->user_ = user;
    c->holder_ = aUser;
    aItem = c;
  }
  // The previous holder goes after the locks are left: its close handling
  // runs the server's disconnect work, which comes back to this registry.
  if (previous) previous->Disconnect();
  return true;
}

// Without a known user, the overload below decides by whether the holder is gone or stopping.
void TkvMsgEx::Delete(TkvMsgExItem* aItem) { Delete(aItem, nullptr); }

void TkvMsgEx::Delete(TkvMsgExItem* aItem, TkvUser* aUser) {
  TLock lock(lock_);
  if (!Owns(aItem)) return;
  TLock held(aItem->lock_);
  if (!aItem->holder_) return;
  if (aUser) {
    // If A held the channel and B took it over, holder_ is now B, so A's late call ends here and B
    // keeps the channel.
    if (aItem->holder_ != aUser) return;
  } else {
    std::shared_ptr<TkvUser> holder = aItem->user_.lock();
    if (holder && !holder->GetStop()) return;  // taken over by a user that stays
  }
  // Flag, value and holder are cleared under both locks, so Add sees the channel either fully held
  // or fully free.
  const auto i = static_cast<size_t>(aItem->index_.load());
  taken_[i] = false;
  values_[i] = -1;
  aItem->user_.reset();
  aItem->holder_ = nullptr;
}

std::shared_ptr<TkvUser> TkvMsgEx::FindUser(const std::string& aName) {
  TkvMsgExItem* item = Item(aName);
  return item ? item->User() : nullptr;
}

TkvMsgExItem* TkvMsgEx::Item(const std::string& aName) {
  TLock lock(lock_);
  const int32_t i = IndexOf(aName);
  return i < 0 ? nullptr : channels_[static_cast<size_t>(i)].get();
}

int32_t TkvMsgEx::Count() {
  TLock lock(lock_);
  return static_cast<int32_t>(names_.size());
}

std::vector<std::string> TkvMsgEx::Names() {
  TLock lock(lock_);
  return names_;
}

std::vector<TkvMsgExItem*> TkvMsgEx::Snapshot() {
  // The lock is held only for the copy, so the broadcasts built on it send without blocking claims
  // and releases.
  TLock lock(lock_);
  std::vector<TkvMsgExItem*> all;
  for (const auto& c : channels_) all.push_back(c.get());
  return all;
}

void TkvMsgEx::Broadcast(const std::string& aCommand, const Variant& aData) {
  for (TkvMsgExItem* c : Snapshot()) c->SendServerMsg(aCommand, aData);
}

void TkvMsgEx::Broadcast(const TStrings& aNames, const std::string& aCommand, const Variant& aData) {
  for (TkvMsgExItem* c : Snapshot()) {
    std::shared_ptr<TkvUser> user = c->User();
    // Matches the holder's login name, not the channel name. LoginName enters the server's
    // user-list lock, and no registry or channel lock is held at that point.
    if (user && NameIn(aNames, LoginName(*user))) c->SendServerMsg(aCommand, aData);
  }
}

void TkvMsgEx::Broadcast(TkvUser* aUser, const std::string& aCommand, const Variant& aData) {
  // Goes through the channel the user holds, so a user without one sends nothing, and the sender's
  // own channel is skipped.
  if (aUser && aUser->MsgItem) aUser->MsgItem->Broadcast(aCommand, aData);
}

void TkvMsgEx::SendMsg(TkvUser* aUser, const std::string& aCommand, const Variant& aData) {
  if (aUser && aUser->MsgItem) aUser->MsgItem->SendServerMsg(aCommand, aData);
}

void TkvMsgEx::SendMsg(TkvUser* aUser, const std::string& aName, const std::string& aCommand, const Variant& aData) {
  // The sender needs a channel of its own, as the target is looked up among that channel's peers.
  // An unknown or free target is ignored without notice.
  if (aUser && aUser->MsgItem) aUser->MsgItem->SendMsgOther(aName, aCommand, aData);
}

void TkvMsgEx::SendMsg(TkvUser* aUser, const TStrings& aNames, const std::string& aCommand, const Variant& aData) {
  if (aUser && aUser->MsgItem) aUser->MsgItem->SendMsgOther(aNames, aCommand, aData);
}

}  // namespace kv
