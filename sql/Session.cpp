/*
 * Keeps the process-wide alias table, the sessions with the databases in each, and the list that
 * finds sessions by name. OpenDatabase first looks among the session's own databases and then
 * builds a temporary one from an alias. An alias call locks the registry and, except for
 * LoadAliasFile, has the environment's file read before it looks anything up. The registry and the
 * session list each have a mutex, while a session's own database vectors have none. Naming a
 * session is what puts it in the list.
 */
#include "sql/Session.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/classes/StringLists.h"
#include "platform/db/DBConsts.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/FileLocal.h"
#include "platform/rtl/IniFiles.h"
#include "sql/Database.h"

namespace kv {

namespace {
namespace KV_UNIT {

struct TAlias {
  std::string Name;
  TSqlConnectInfo Info;
  bool FromFile = false;
};

// The process's aliases: those of the alias file and those added in code.
struct TAliasRegistry {
  std::mutex lock;
  std::vector<TAlias> aliases;
  bool fileRead = false;

  // Reads the environment's file on first use (lock held).
  void EnsureLoaded() {
    // The flag is set before the read, so the file is tried once even when reading it throws.
    if (fileRead) return;
    fileRead = true;
    const char* env = std::getenv("KAVLON_ALIASES");
    if (env && *env) LoadFile(env);
  }
  void LoadFile(const std::string& FileName) {
    // Aliases added in code survive a reload. The removal comes before the test for an empty name,
    // which is how "" drops the file's aliases.
    std::erase_if(aliases, [](const TAlias& a) { return a.FromFile; });
    if (FileName.empty()) return;
    TMemIniFile ini(FileName);
    TStringList sections, values;
    ini.ReadSections(sections);
    for (int i = 0; i < sections.Count(); ++i) {
      TAlias a;
      a.Name = sections[i];
      a.FromFile = true;
      ini.ReadSectionValues(a.Name, values);
      for (int k = 0; k < values.Count(); ++k) Assign(a.Info, values.Names(k), values.ValueFromIndex(k));
      // A relative SQLite path belongs to the alias file's folder.
      if (!a.Info.Path.empty() && a.Info.Path[0] != '/') a.Info.Path = ExtractFilePath(FileName) + a.Info.Path;
      // A section replaces an earlier alias of the same name in any case, even one added in code,
      // so names stay unique and the last section wins.
      std::erase_if(aliases, [&](const TAlias& o) { return SameText(o.Name, a.Name); });
      aliases.push_back(std::move(a));
    }
  }
  // Keys match in any case. " path = a.db" sets Path, while a key such as USER NAME goes to Params
  // with its value untrimmed. A line without a key is dropped.
  static void Assign(TSqlConnectInfo& Info, const std::string& Name, const std::string& Value) {
    const std::string key = Trim(Name);
    if (SameText(key, "DRIVER")) Info.Driver = UpperCase(Trim(Value));
    else if (SameText(key, "PATH")) Info.Path = Trim(Value);
    else if (SameText(key, "CONNECT")) Info.Connect = Value;
    else if (!key.empty()) Info.Params.emplace_back(key, Value);
  }
  // The pointer leads into the vector, so it holds only while the lock is held and no alias is
  // added or erased.
  const TAlias* Find(std::string_view Name) const {
    for (const auto& a : aliases)
      if (SameText(a.Name, Name)) return &a;
    return nullptr;
  }
};

TAliasRegistry& Aliases() {
  static TAliasRegistry registry;
  return registry;
}

[[noreturn]] void UnknownAlias(const std::string& Name) { DatabaseError("Unknown alias: " + Name); }

}  // namespace KV_UNIT
}  // namespace

// --- aliases -------------------------------------------------------------------

void TSession::LoadAliasFile(const std::string& FileName) {
  KV_UNIT::TAliasRegistry& r = KV_UNIT::Aliases();
  std::lock_guard<std::mutex> g(r.lock);
  // Marks the environment's file as read, or the next lookup would load it over the aliases of
  // this file.
  r.fileRead = true;
  r.LoadFile(FileName);
}

TSqlConnectInfo TSession::AliasConnectInfo(const std::string& Alias) {
  KV_UNIT::TAliasRegistry& r = KV_UNIT::Aliases();
  std::lock_guard<std::mutex> g(r.lock);
  r.EnsureLoaded();
  const KV_UNIT::TAlias* a = r.Find(Alias);
  if (a == nullptr) KV_UNIT::UnknownAlias(Alias);
  // Returned by value: the copy is made before the guard releases the lock, so the caller never
  // holds a pointer into the table.
  return a->Info;
}

void TSession::GetAliasNames(TStrings& List) const {
  KV_UNIT::TAliasRegistry& r = KV_UNIT::Aliases();
  std::lock_guard<std::mutex> g(r.lock);
  r.EnsureLoaded();
  List.Clear();
  for (const auto& a : r.aliases) List.Add(a.Name);
}

bool TSession::IsAlias(const std::string& Name) const {
  KV_UNIT::TAliasRegistry& r = KV_UNIT::Aliases();
  std::lock_guard<std::mutex> g(r.lock);
  r.EnsureLoaded();
  return r.Find(Name) != nullptr;
}

// Takes no lock itself. AliasConnectInfo locks the registry, and its mutex is not recursive.
std::string TSession::GetAliasDriverName(const std::string& Alias) const { return AliasConnectInfo(Alias).Driver; }

void TSession::AddAlias(const std::string& Name, const std::string& Driver, const TStrings& Params) {
  if (Trim(Name).empty()) DatabaseError("Invalid alias name");
  KV_UNIT::TAliasRegistry& r = KV_UNIT::Aliases();
  std::lock_guard<std::mutex> g(r.lock);
  r.EnsureLoaded();
  // Checked after the file is loaded, so a name from the file counts as a duplicate too.
  if (r.Find(Name)) DatabaseError("Duplicate alias name: " + Name);
  KV_UNIT::TAlias a;
  a.Name = Name;
  a.Info.Driver = UpperCase(Trim(Driver));
  // Runs after Driver is set, so a DRIVER line in Params overrides the Driver argument.
  for (int i = 0; i < Params.Count(); ++i)
    KV_UNIT::TAliasRegistry::Assign(a.Info, Params.Names(i), Params.ValueFromIndex(i));
  r.aliases.push_back(std::move(a));
}

void TSession::DeleteAlias(const std::string& Name) {
  KV_UNIT::TAliasRegistry& r = KV_UNIT::Aliases();
  std::lock_guard<std::mutex> g(r.lock);
  r.EnsureLoaded();
  if (r.Find(Name) == nullptr) KV_UNIT::UnknownAlias(Name);
  std::erase_if(r.aliases, [&](const KV_UNIT::TAlias& a) { return SameText(a.Name, Name); });
}

// --- the session ---------------------------------------------------------------

TSession::TSession(TComponent* AOwner) : TComponent(AOwner) {}

TSession::~TSession() {
  Unregister();
  // Temporary databases go with the session; the others only lose it.
  temporary_.clear();
  // The loop walks a copy, so a call that ends in RemoveDatabase cannot upset the iteration.
  for (TDatabase* d : std::vector<TDatabase*>(databases_)) d->SessionGone();
}

void TSession::Register() {
  // A session without a name stays out of the list and cannot be found by name.
  if (!sessionName_.empty()) Sessions().Add(this);
}

void TSession::Unregister() { Sessions().Remove(this); }

void TSession::SetSessionName(const std::string& Value) {
  if (Value == sessionName_) return;
  if (!Value.empty()) {
    // Tested before anything changes, so a refused name leaves the session open and registered as
    // it was. The search ignores case; finding this session itself is allowed, which lets "main"
    // become "Main".
    TSession* other = Sessions().FindSession(Value);
    if (other && other != this) DatabaseError("Duplicate session name: " + Value, this);
  }
  // A rename closes the session's databases first. Register comes last because it tests the new
  // name.
  SetActive(false);
  Unregister();
  sessionName_ = Value;
  Register();
}

void TSession::SetAutoSessionName(bool Value) {
  autoSessionName_ = Value;
  if (!Value) return;
  // The counter is shared by all sessions and never goes back. If "Session1" is already taken by
  // hand, the loop moves on to "Session2".
  static std::atomic<unsigned> counter{0};
  std::string name;
  do name = "Session" + std::to_string(++counter);
  while (Sessions().FindSession(name));
  SetSessionName(name);
}

void TSession::SetActive(bool Value) {
  if (Value == active_) return;
  if (!Value) {
    for (TDatabase* d : std::vector<TDatabase*>(databases_)) d->Close();
    temporary_.clear();
  }
  // Set last: if closing a database throws, the session still counts as active and can be closed
  // again.
  active_ = Value;
}

TDatabase* TSession::FindDatabase(const std::string& DatabaseName) const {
  for (TDatabase* d : databases_)
    if (SameText(d->DatabaseName(), DatabaseName)) return d;
  return nullptr;
}

TDatabase* TSession::OpenDatabase(const std::string& DatabaseName) {
  SetActive(true);
  TDatabase* d = FindDatabase(DatabaseName);
  if (d == nullptr) {
    // Only ever an alias: the name is not opened as a path.
    auto temp = std::make_unique<TDatabase>(nullptr);
    temp->SetSessionName(sessionName_);
    temp->SetAliasName(DatabaseName);
    temp->SetDatabaseName(DatabaseName);
    temp->SetTemporary(true);
    // Opened before it is stored, so a failed open destroys the temporary database and the next
    // call starts afresh.
    temp->Open();
    // The pointer is taken before the move, which leaves temp empty.
    d = temp.get();
    temporary_.push_back(std::move(temp));
  }
  // Also reconnects a database that was found but had been closed.
  d->Open();
  return d;
}

void TSession::AddDatabase(TDatabase* Database) {
  // Adding twice has no effect. The vector does not own its databases; only those in temporary_
  // belong to the session.
  if (std::find(databases_.begin(), databases_.end(), Database) == databases_.end()) databases_.push_back(Database);
}

void TSession::RemoveDatabase(TDatabase* Database) { std::erase(databases_, Database); }

void TSession::GetTableNames(const std::string& DatabaseName, const std::string& Pattern, bool /*Extensions*/,
                             bool SystemTables, TStrings& List) {
  List.Clear();
  OpenDatabase(DatabaseName)->Connection()->GetTableNames(Pattern, SystemTables, List);
}

// --- the session list ----------------------------------------------------------------

TSession* TSessionList::FindSession(const std::string& SessionName) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (TSession* s : list_)
    if (SameText(s->SessionName(), SessionName)) return s;
  return nullptr;
}

TSession* TSessionList::GetSession(const std::string& SessionName) const {
  // The empty name skips the search and creates the default session if needed.
  if (SessionName.empty()) return &Session();
  TSession* s = FindSession(SessionName);
  if (s == nullptr) DatabaseError("Session not found: " + SessionName);
  return s;
}

void TSessionList::GetSessionNames(TStrings& List) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  List.Clear();
  for (TSession* s : list_) List.Add(s->SessionName());
}

int TSessionList::Count() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<int>(list_.size());
}

void TSessionList::Add(TSession* S) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (std::find(list_.begin(), list_.end(), S) == list_.end()) list_.push_back(S);
}

void TSessionList::Remove(TSession* S) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::erase(list_, S);
}

TSessionList& Sessions() {
  static TSessionList list;
  return list;
}

TSession& Session() {
  // Made once and never freed: other statics may still use it at exit.
  static TSession* session = [] {
    auto* s = new TSession(nullptr);
    // Naming the session also registers it, so it is in the list before the first caller gets it.
    s->SetSessionName("Default");
    return s;
  }();
  return *session;
}

}  // namespace kv
