#pragma once
// Sessions of the database engine layer and the alias registry.
//
// A session groups database components by name: a dataset finds its
// database by SessionName + DatabaseName. A database name that no database
// component has is looked up as an alias, and the session then keeps a
// temporary database for it; a name is never opened as a path.
//
// Aliases are process-wide. They come from the alias file named by the
// environment variable KAVLON_ALIASES (none when unset), read when a session
// first needs an alias, and from AddAlias. The file is in ini form: one
// section per alias, DRIVER = SQLITE or POSTGRES, PATH = the SQLite file (a
// relative path is taken from the alias file's folder) or CONNECT = a libpq
// connection string, and any other keys as connection parameters (USER NAME,
// PASSWORD). Parameter values are never logged or put into error texts.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/classes/Component.h"
#include "sql/SqlDriver.h"

namespace kv {

class TDatabase;
class TStrings;

class TSession : public TComponent {
public:
  explicit TSession(TComponent* AOwner = nullptr);
  ~TSession() override;
  std::string ClassName() const override { return "TSession"; }

  const std::string& SessionName() const { return sessionName_; }
  // EDatabaseError when another session has the name.
  void SetSessionName(const std::string& Value);
  bool AutoSessionName() const { return autoSessionName_; }
  // True gives the session a new unique name.
  void SetAutoSessionName(bool Value);
  const std::string& NetFileDir() const { return netFileDir_; }
  void SetNetFileDir(const std::string& Value) { netFileDir_ = Value; }
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& Value) { privateDir_ = Value; }
  bool SQLHourGlass() const { return sqlHourGlass_; }
  void SetSQLHourGlass(bool Value) { sqlHourGlass_ = Value; }
  bool Active() const { return active_; }
  // Closing disconnects every database of the session.
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // --- aliases (process-wide) -------------------------------------------
  void GetAliasNames(TStrings& List) const;
  bool IsAlias(const std::string& Name) const;
  // "SQLITE" or "POSTGRES"; EDatabaseError for an unknown alias.
  std::string GetAliasDriverName(const std::string& Alias) const;
  // Adds an alias in code: DRIVER and the parameters as name=value lines
  // (PATH, CONNECT and the connection parameters).
  void AddAlias(const std::string& Name, const std::string& Driver, const TStrings& Params);
  void DeleteAlias(const std::string& Name);
  // Reads the aliases of an ini file in place of those of the previous file
  // (the environment's by default); "" drops them.
  static void LoadAliasFile(const std::string& FileName);
  // How an alias connects; EDatabaseError for an unknown alias.
  static TSqlConnectInfo AliasConnectInfo(const std::string& Alias);

  // --- databases --------------------------------------------------------
  // The tables of a database of this session or of an alias; extensions
  // have no meaning for these drivers.
  void GetTableNames(const std::string& DatabaseName, const std::string& Pattern, bool Extensions, bool SystemTables,
                     TStrings& List);
  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TDatabase* Databases(int Index) const { return databases_.at(static_cast<size_t>(Index)); }
  TDatabase* FindDatabase(const std::string& DatabaseName) const;
  // The connected database of the name: a database component of this
  // session, else a temporary one for the alias of that name.
  TDatabase* OpenDatabase(const std::string& DatabaseName);
  // Registration by the database components.
  void AddDatabase(TDatabase* Database);
  void RemoveDatabase(TDatabase* Database);

private:
  void Register();
  void Unregister();

  std::string sessionName_;
  std::string netFileDir_, privateDir_;
  bool autoSessionName_ = false;
  bool sqlHourGlass_ = true;
  bool active_ = false;
  std::vector<TDatabase*> databases_;
  std::vector<std::unique_ptr<TDatabase>> temporary_;
};

// The process's sessions; the default one is named "Default".
class TSessionList {
public:
  TSession* FindSession(const std::string& SessionName) const;
  // The session of the name, "" for the default one; EDatabaseError when none.
  TSession* GetSession(const std::string& SessionName) const;
  void GetSessionNames(TStrings& List) const;
  int Count() const;

private:
  friend class TSession;
  void Add(TSession* Session);
  void Remove(TSession* Session);
  mutable std::recursive_mutex lock_;
  std::vector<TSession*> list_;
};

TSessionList& Sessions();
// The default session, made on first use.
TSession& Session();

}  // namespace kv
