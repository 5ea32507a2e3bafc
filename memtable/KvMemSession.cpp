/*
 * Keeps the lists of memory databases and remembered passwords behind one mutex and runs the
 * password search for protected images. The public methods that touch this state lock for
 * themselves, and the mutex is not recursive, so none of them may be called while it is held. Find
 * is the exception: it takes no lock and relies on its caller's. CheckPassw goes from the given
 * password to the remembered ones and then to GetPassword, holding the lock only for the middle
 * step.
 */
#include "memtable/KvMemSession.h"

#include <algorithm>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemDatabase.h"
#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "platform/app/PasswordDialog.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

TKvMemSession::~TKvMemSession() {
  // Must come before the lock below, because ClearPasswords takes the same mutex and would
  // deadlock.
  ClearPasswords();
  // The databases belong to their owners: they only learn that the session is gone.
  std::lock_guard lock(mutex_);
  for (TKvMemDatabase* db : databases_)
    if (db->session_ == this) db->session_ = nullptr;
  databases_.clear();
}

void TKvMemSession::Add(TKvMemDatabase* Database) {
  std::lock_guard lock(mutex_);
  if (std::find(databases_.begin(), databases_.end(), Database) == databases_.end()) databases_.push_back(Database);
}

void TKvMemSession::Delete(TKvMemDatabase* Database) {
  std::lock_guard lock(mutex_);
  std::erase(databases_, Database);
}

int TKvMemSession::GetDatabaseCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(databases_.size());
}

// Another thread may remove a database after GetDatabaseCount was read, so a loop over the indexes
// must expect nullptr.
TKvMemDatabase* TKvMemSession::GetDatabase(int Index) const {
  std::lock_guard lock(mutex_);
  return Index >= 0 && Index < static_cast<int>(databases_.size()) ? databases_[static_cast<size_t>(Index)] : nullptr;
}

void TKvMemSession::GetTableNames(const std::string& Folder, const std::string& Pattern, bool Extensions,
                                  TStrings& List) {
  // The search result leaves the locked block before anything else happens: creating a database
  // registers it through Add, which needs the mutex.
  TKvMemDatabase* found = nullptr;
  {
    std::lock_guard lock(mutex_);
    const std::string folder = UpperCase(Folder);
    for (TKvMemDatabase* db : databases_)
      if (UpperCase(db->DatabasePath()) == folder) {
        found = db;
        break;
      }
  }
  if (found) return GetTableNames(*found, Pattern, Extensions, List);
  TKvMemDatabase temporary(nullptr);
  temporary.SetDatabasePath(Folder);
  GetTableNames(temporary, Pattern, Extensions, List);
}

void TKvMemSession::GetTableNames(const TKvMemDatabase& Database, const std::string& Pattern, bool Extensions,
                                  TStrings& List) const {
  Database.GetTableNames(Pattern, Extensions, List);
}

// The binary search depends on passwords_ staying sorted by CompareText. The caller must hold the
// mutex for as long as it uses the iterator.
TKvMemSession::TPasswordList::iterator TKvMemSession::Find(std::string_view Password, bool& Found) {
  auto it = std::lower_bound(passwords_.begin(), passwords_.end(), Password,
                             [](const auto& a, std::string_view b) { return CompareText(*a, b) < 0; });
  Found = it != passwords_.end() && CompareText(**it, Password) == 0;
  return it;
}

void TKvMemSession::AddPassword(const std::string& Password) {
  if (Password.empty()) return;
  std::lock_guard lock(mutex_);
  bool found = false;
  auto it = Find(Password, found);
  // Spellings that differ only in case count as one password: with Secret remembered, adding
  // SECRET changes nothing and the first spelling stays.
  if (!found) passwords_.insert(it, std::make_unique<std::string>(Password));
}

void TKvMemSession::DeletePassword(const std::string& Password) {
  std::lock_guard lock(mutex_);
  bool found = false;
  auto it = Find(Password, found);
  if (!found) return;
  // Wiped first, since erase frees the string's memory without clearing it.
  WipeString(**it);
  passwords_.erase(it);
}

void TKvMemSession::ClearPasswords() {
  std::lock_guard lock(mutex_);
  for (auto& p : passwords_) WipeString(*p);
  passwords_.clear();
}

int TKvMemSession::PasswordCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(passwords_.size());
}

bool TKvMemSession::HasPassword(std::string_view Password) const {
  std::lock_guard lock(mutex_);
  return std::any_of(passwords_.begin(), passwords_.end(),
                     [&](const auto& p) { return CompareText(*p, Password) == 0; });
}

TPasswordEvent TKvMemSession::OnPassword() const {
  std::lock_guard lock(mutex_);
  return onPassword_;
}

void TKvMemSession::SetOnPassword(TPasswordEvent Value) {
  std::lock_guard lock(mutex_);
  onPassword_ = std::move(Value);
}

bool TKvMemSession::GetPassword(std::string& NewPassw) {
  // A copy taken under the lock, so SetOnPassword can replace the handler while this one is still
  // running.
  TPasswordEvent handler = OnPassword();
  // Called outside the lock: the handler may wait for a person.
  if (handler) return handler(NewPassw);
  return PasswordDialog(_V_PASSWCAPTION, _V_PASSWPROMPT, NewPassw);
}

bool TKvMemSession::CheckPassw(TProtectionBlock& Block, std::string& Password) {
  TProtectionBlock clear{};
  auto opened = [&](const std::string& candidate) {
    // A wrong candidate leaves Block as it was, so the next one is tried on the same enciphered
    // bytes.
    if (!TryPassword(Block, candidate, clear)) return false;
    Block = clear;
    WipeBytes(clear.data(), clear.size());
    // Compares addresses: when the candidate is Password itself, wiping it would destroy the
    // password that has just worked.
    if (&candidate != &Password) {
      WipeString(Password);
      Password = candidate;
    }
    return true;
  };

  if (!Password.empty() && opened(Password)) {
    AddPassword(Password);
    return true;
  }
  {
    // Held across the loop so that no other thread can erase a password while it is being tried. A
    // hit here is already in the list and needs no AddPassword, which would lock again.
    std::lock_guard lock(mutex_);
    for (const auto& p : passwords_)
      if (opened(*p)) return true;
  }

  int tries = retryCount_.load();
  if (tries < 1) {
    // Stores 3 only if the count is still the value just read, so a SetRetryCount made meanwhile
    // by another thread is not overwritten; this check uses 3 either way.
    retryCount_.compare_exchange_strong(tries, 3);
    tries = 3;
  }
  for (int i = 0; i < tries; ++i) {
    std::string answer;
    if (!GetPassword(answer)) {
      WipeString(answer);
      break;
    }
    const bool ok = opened(answer);
    if (ok) AddPassword(answer);
    WipeString(answer);
    if (ok) return true;
    // Shown only when another try follows: three wrong answers bring two messages.
    if (i + 1 < tries) MessageBox(_V_TRYAGAIN, Application().Title(), MB_ICONWARNING | MB_OK);
  }
  return false;
}

TKvMemSession& KvMemDB() {
  static TKvMemSession session;
  return session;
}

}  // namespace kv
