#pragma once
// The connect and login data of a client request (ConnectProp) and the kind
// of link it asks for (LinkOption).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/KvBase.h"
#include "platform/classes/StringLists.h"

namespace kv {

class TkvClientConnectProp : public TKvServerProp {
public:
  // Host starts as the local machine's name.
  explicit TkvClientConnectProp(TPersistent* AOwner);

  // Copies Port, UserName, DatabaseName, Password, Host, AppName, Group and
  // Params (not Banner); EInvalidCast for another class.
  void Assign(TPersistent* Source) override;

  uint32_t Port() const { return port_; }
  void SetPort(uint32_t Value) { port_ = Value; }
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& Value) { userName_ = Value; }
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& Value) { databaseName_ = Value; }
  // Sent at login only; never logged, shown or stored in a form.
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& Value) { password_ = Value; }
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& Value) { host_ = Value; }
  const std::string& AppName() const { return appName_; }
  void SetAppName(const std::string& Value) { appName_ = Value; }
  TStringList* Params() { return &params_; }
  void SetParams(const TStrings& Value) { params_.Assign(Value); }
  // Filled from the login reply.
  const std::string& Banner() const { return banner_; }
  void SetBanner(const std::string& Value) { banner_ = Value; }
  const std::string& Group() const { return group_; }
  void SetGroup(const std::string& Value) { group_ = Value; }

  // Reads "KEY=value;KEY=value" (keys APPNAME, USERNAME, PASSWORD, PORT, HOST,
  // DATABASENAME, GROUP; trimmed, keys in any case; an empty pair ends the
  // text) into the properties, then opens the owning request.
  // Exception "Invalid login string" for a pair without "=", "Invalid login
  // data" for another key; EConvertError for a port that is no number.
  bool Login(std::string_view Text);
  // The parsing part of Login, without opening.
  void ParseLogin(std::string_view Text);

private:
  uint32_t port_ = 8899;
  std::string userName_;
  std::string databaseName_;
  std::string password_;
  std::string host_;
  std::string appName_;
  TStringList params_;
  std::string banner_;
  std::string group_;
};

class TkvLinkOption : public TKvServerProp {
public:
  explicit TkvLinkOption(TPersistent* AOwner) : TKvServerProp(AOwner) {}

  // Copies UseDB and LinkType; EInvalidCast for another class.
  void Assign(TPersistent* Source) override;

  bool UseDB() const { return useDB_; }
  void SetUseDB(bool Value) { useDB_ = Value; }
  TkvLinkType LinkType() const { return linkType_; }
  void SetLinkType(TkvLinkType Value) { linkType_ = Value; }

private:
  bool useDB_ = true;
  TkvLinkType linkType_ = ntMainLink;
};

// The local machine's name.
std::string LocalHostName();

}  // namespace kv
