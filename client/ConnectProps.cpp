/*
 * Fills a request's connect data and link option from another object, from login text or from a
 * stored form. All three ways go through the same setters, so a property ends up the same
 * whichever way it came in. Login adds one step: once the text is parsed, it opens the request
 * that owns the properties. The block at the end registers both classes during static
 * initialisation, which is what lets the form loader find their properties by name.
 */
#include "client/ConnectProps.h"

#include <unistd.h>

#include "client/Request.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/CheckedCast.h"

namespace kv {

std::string LocalHostName() {
  char name[256] = {};
  // The call gets one byte less than the zeroed buffer holds, so even a name cut short ends in a
  // zero byte. An empty name is treated like a failed call.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

TkvClientConnectProp::TkvClientConnectProp(TPersistent* AOwner) : TKvServerProp(AOwner), host_(LocalHostName()) {}

void TkvClientConnectProp::Assign(TPersistent* Source) {
  // The cast comes before the first setter, so a source of another class leaves this object
  // unchanged.
  auto* s = CheckedCast<TkvClientConnectProp>(Source);
  SetPort(s->Port());
  SetUserName(s->UserName());
  SetDatabaseName(s->DatabaseName());
  SetPassword(s->Password());
  SetHost(s->Host());
  SetAppName(s->AppName());
  SetGroup(s->Group());
  SetParams(*s->Params());
}

// Each pair is applied as soon as it is read, so an exception leaves the earlier pairs set. For
// example "port=8900; Host = db1;;GROUP=x" sets Port to 8900 and Host to "db1", then stops at the
// empty pair and leaves Group alone.
void TkvClientConnectProp::ParseLogin(std::string_view Text) {
  std::string_view rest = Text;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (item.empty()) break;
    // The first "=" splits the pair, so a value may hold more of them: "PASSWORD=a=b" gives "a=b".
    // A ";" cannot be part of a value.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) throw Exception("Invalid login string");
    const std::string key = UpperCase(Trim(item.substr(0, eq)));
    const std::string value = Trim(item.substr(eq + 1));
    if (key == "APPNAME") SetAppName(value);
    else if (key == "USERNAME") SetUserName(value);
    else if (key == "PASSWORD") SetPassword(value);
    else if (key == "PORT") SetPort(static_cast<uint32_t>(StrToInt(value)));
    else if (key == "HOST") SetHost(value);
    else if (key == "DATABASENAME") SetDatabaseName(value);
    else if (key == "GROUP") SetGroup(value);
    else throw Exception("Invalid login data");
  }
}

bool TkvClientConnectProp::Login(std::string_view Text) {
  ParseLogin(Text);
  auto* request = dynamic_cast<TRequestBase*>(Owner());
  // An owner that is no TRequestBase gives false, but the parsed properties stay set.
  return request && request->Open(true);
}

void TkvLinkOption::Assign(TPersistent* Source) {
  auto* s = CheckedCast<TkvLinkOption>(Source);
  SetUseDB(s->UseDB());
  SetLinkType(s->LinkType());
}

namespace {
[[maybe_unused]] const bool connectPropsRegistered = [] {
  // The password is left out of forms: it is a secret, not a design setting.
  RegisterClass<TkvClientConnectProp>("TkvClientConnectProp", "TKvServerProp")
      .Int64(
          "Port", &TkvClientConnectProp::Port,
          [](TkvClientConnectProp* o, int64_t v) {
            // Checked while still 64 bits wide: the cast below would turn 4294967296 into port 0.
            if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) throw EReadError("Invalid property value");
            o->SetPort(static_cast<uint32_t>(v));
          },
          8899)
      .String("UserName", &TkvClientConnectProp::UserName, &TkvClientConnectProp::SetUserName)
      .String("DatabaseName", &TkvClientConnectProp::DatabaseName, &TkvClientConnectProp::SetDatabaseName)
      .String("Password", &TkvClientConnectProp::Password, &TkvClientConnectProp::SetPassword)
      .Stored(false)
      .String("Host", &TkvClientConnectProp::Host, &TkvClientConnectProp::SetHost)
      .String("AppName", &TkvClientConnectProp::AppName, &TkvClientConnectProp::SetAppName)
      .Strings(
          "Params",
          [](TkvClientConnectProp* o) {
            std::vector<std::string> lines;
            for (int32_t i = 0; i < o->Params()->Count(); ++i) lines.push_back(o->Params()->Strings(i));
            return lines;
          },
          [](TkvClientConnectProp* o, const std::vector<std::string>& v) {
            o->Params()->Clear();
            for (const auto& line : v) o->Params()->Add(line);
          })
      .String("Banner", &TkvClientConnectProp::Banner, &TkvClientConnectProp::SetBanner)
      .String("Group", &TkvClientConnectProp::Group, &TkvClientConnectProp::SetGroup);
  RegisterClass<TkvLinkOption>("TkvLinkOption", "TKvServerProp")
      .Bool("UseDB", &TkvLinkOption::UseDB, &TkvLinkOption::SetUseDB, true)
      .Enum("LinkType", &TkvLinkOption::LinkType, &TkvLinkOption::SetLinkType, ntMainLink);
  return true;
}();
}  // namespace

}  // namespace kv
