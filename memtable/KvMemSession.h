#pragma once
// The engine session: the one process-wide object of the memory table engine,
// reached through KvMemDB(). It knows every memory database, remembers the
// table passwords that opened tables and decides which password opens a
// protected table image: the one the table gave, a remembered one, or one
// typed at the password prompt.
//
// Tables run on server worker threads as well as on the main thread, so the
// session guards its state with a lock; prompts and message boxes run on the
// calling thread outside it. Remembered passwords are wiped when they are
// removed and when the session ends; they never appear in messages.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "memtable/KvMemAlg.h"
#include "platform/rtl/Object.h"

namespace kv {

class TKvMemDatabase;
class TStrings;

// Asks for a password: true with it in NewPassw, false to give up.
using TPasswordEvent = std::function<bool(std::string& NewPassw)>;

class TKvMemSession : public TObject {
public:
  TKvMemSession() = default;
  ~TKvMemSession() override;
  TKvMemSession(const TKvMemSession&) = delete;
  TKvMemSession& operator=(const TKvMemSession&) = delete;
  std::string ClassName() const override { return "TKvMemSession"; }

  // --- the memory databases -------------------------------------------------
  // Databases register themselves on creation and leave on destruction. The
  // session owns none of them: when it ends first it only forgets them.
  void Add(TKvMemDatabase* Database);
  void Delete(TKvMemDatabase* Database);
  int GetDatabaseCount() const;
  // nullptr for an index outside the list.
  TKvMemDatabase* GetDatabase(int Index) const;
  // The table names of a folder: through the database of that DatabasePath
  // (ASCII case ignored) when there is one, else through a temporary one.
  void GetTableNames(const std::string& Folder, const std::string& Pattern, bool Extensions, TStrings& List);
  void GetTableNames(const TKvMemDatabase& Database, const std::string& Pattern, bool Extensions, TStrings& List) const;

  // --- remembered passwords (kept once each, sorted, ASCII case ignored) ---
  // Adds a non-empty password that is not remembered yet.
  void AddPassword(const std::string& Password);
  // Forgets the password when it is remembered, wiping the stored copy.
  void DeletePassword(const std::string& Password);
  // Forgets every password.
  void ClearPasswords();
  int PasswordCount() const;
  bool HasPassword(std::string_view Password) const;

  // Tries candidate passwords on the protection block of an image: Password
  // when not empty, every remembered password, then up to RetryCount answers
  // of GetPassword (with "Password is invalid. Try again" between wrong
  // answers). The first that opens the block ends the search: the deciphered
  // block replaces Block, the candidate goes to Password, and a given or typed
  // candidate is remembered. False when none opens it.
  bool CheckPassw(TProtectionBlock& Block, std::string& Password);
  // OnPassword when assigned, else the password prompt (PasswordDialog, whose
  // headless default gives no password). NewPassw is asked empty.
  bool GetPassword(std::string& NewPassw);

  // The prompt handler; set and read under the session's lock.
  TPasswordEvent OnPassword() const;
  void SetOnPassword(TPasswordEvent Value);
  // Prompts per table; a value below 1 becomes 3 at the first check.
  int RetryCount() const { return retryCount_.load(); }
  void SetRetryCount(int Value) { retryCount_.store(Value); }

private:
  using TPasswordList = std::vector<std::unique_ptr<std::string>>;
  // Position of the password in the sorted list, or where it would go.
  TPasswordList::iterator Find(std::string_view Password, bool& Found);

  mutable std::mutex mutex_;
  std::vector<TKvMemDatabase*> databases_;
  // Each password in a block of its own, so that sorting and growing the list
  // move pointers and never leave copies of the characters behind.
  TPasswordList passwords_;
  TPasswordEvent onPassword_;
  std::atomic<int> retryCount_{0};
};

// The process's one engine session, created on first use (safely under
// threads) and destroyed when the process ends.
TKvMemSession& KvMemDB();

}  // namespace kv
