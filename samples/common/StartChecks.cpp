/*
 * Checks a sample server's surroundings before it starts and raises an Exception that names the
 * setting, file line or port at fault. The code page and the alias path come from the environment,
 * the latter only when no option names it. CheckAliasFile reads text alone, CheckDatabase really
 * opens an alias, and CheckPortFree binds a socket for a moment. The functions are independent of
 * one another; ApplyCodePageSetting is the one that changes shared state, the global AnsiCodePage.
 */
#include "samples/common/StartChecks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/classes/StringLists.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "sql/Database.h"

namespace kv::samples {

namespace {

// "Address already in use" -> "address already in use", as the rest of the line reads.
std::string stcLowerFirst(std::string aText) {
  // A second capital marks an abbreviation, which stays: "IO error" is unchanged, while "No such
  // file" becomes "no such file".
  if (!aText.empty() && aText[0] >= 'A' && aText[0] <= 'Z' &&
      (aText.size() < 2 || !(aText[1] >= 'A' && aText[1] <= 'Z')))
    aText[0] = static_cast<char>(aText[0] - 'A' + 'a');
  return aText;
}

std::string stcLineList(const std::vector<int>& aLines) {
  std::string list;
  // At most ten numbers are written: twelve lines give the first ten and " and 2 more".
  for (size_t i = 0; i < aLines.size() && i < 10; ++i) list += (i ? ", " : "") + std::to_string(aLines[i]);
  if (aLines.size() > 10) list += " and " + std::to_string(aLines.size() - 10) + " more";
  return list;
}

}  // namespace

std::string CodePageSetting(const char* aValue) {
  // An unset variable and an empty one both mean the default.
  if (!aValue || !*aValue) return "CP949";
  const std::string name = UpperCase(aValue);
  const std::string ascii = "Kavlon 0-9 ~";
  std::string out;
  bool known = false;
  try {
    // Converting a short ASCII text is the test of the name. A false result and an EConvertError
    // both count as unknown.
    known = TryConvertCodePage(ascii, "ASCII", name, out);
  } catch (const EConvertError&) {}
  if (!known) throw Exception("KAVLON_CODEPAGE: unknown code page '" + std::string(aValue) + "'");
  // Wire items, names and SQL are ASCII bytes on both ends.
  if (out != ascii) throw Exception("KAVLON_CODEPAGE: code page '" + std::string(aValue) + "' changes ASCII text");
  return name;
}

void ApplyCodePageSetting() { AnsiCodePage = CodePageSetting(std::getenv("KAVLON_CODEPAGE")); }

std::string NamedAliasFile(const std::string& aOption) {
  if (!aOption.empty()) return aOption;
  const char* env = std::getenv("KAVLON_ALIASES");
  return env ? env : "";
}

void CheckAliasFile(const std::string& aPath) {
  const std::string what = "alias file " + aPath;
  struct stat st {};
  if (::stat(aPath.c_str(), &st) != 0) throw Exception(what + ": " + stcLowerFirst(std::strerror(errno)));
  // An ifstream can open a directory on Linux and fail only when reading, so the file type is
  // tested first.
  if (!S_ISREG(st.st_mode)) throw Exception(what + ": not a regular file");
  std::ifstream in(aPath, std::ios::binary);
  // The stream library need not set errno; EACCES stands in when it is 0, so the message does not
  // read "success".
  if (!in) throw Exception(what + ": " + stcLowerFirst(std::strerror(errno ? errno : EACCES)));
  struct Section {
    std::string name;
    int line = 0;
    std::string driver;
    bool path = false;
  };
  // Reading only collects sections and bad line numbers. They are judged after the loop, so one
  // message can name several malformed lines.
  std::vector<Section> sections;
  std::vector<int> bad;
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    const std::string t = Trim(raw);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      // For "[Sales]" the bracket is at index 6 and the five characters from 1 make the name. Text
      // after the bracket is ignored.
      const size_t close = t.find(']');
      if (close == std::string::npos || Trim(t.substr(1, close - 1)).empty()) {
        bad.push_back(number);
        continue;
      }
      sections.push_back(Section{Trim(t.substr(1, close - 1)), number, "", false});
      continue;
    }
    const size_t eq = t.find('=');
    // A line needs a name before "=" and a section above it. An empty value passes here.
    if (eq == std::string::npos || eq == 0 || sections.empty()) {
      bad.push_back(number);
      continue;
    }
    const std::string key = Trim(t.substr(0, eq));
    // Keys other than DRIVER and PATH are accepted unread, and of a repeated key the last one
    // counts.
    if (SameText(key, "DRIVER")) sections.back().driver = UpperCase(Trim(t.substr(eq + 1)));
    if (SameText(key, "PATH")) sections.back().path = !Trim(t.substr(eq + 1)).empty();
  }
  // getline ends the loop on a read error just as at the end of the file; without this test a
  // half-read file would be judged as complete.
  if (in.bad()) throw Exception(what + ": " + stcLowerFirst(std::strerror(EIO)));
  // Bad lines are reported before the sections are judged: the keys below a broken header were
  // added to the section above it, so its data may be wrong.
  if (!bad.empty())
    throw Exception(what + ": malformed line" + (bad.size() > 1 ? "s " : " ") + stcLineList(bad) +
                    " (expected [ALIAS] sections of NAME=VALUE lines)");
  if (sections.empty()) throw Exception(what + ": no [ALIAS] section");
  for (const Section& s : sections) {
    const std::string where = what + " line " + std::to_string(s.line) + ": alias " + s.name;
    if (s.driver != "SQLITE" && s.driver != "POSTGRES")
      throw Exception(where + (s.driver.empty() ? ": no DRIVER" : ": unknown DRIVER " + s.driver) +
                      " (SQLITE or POSTGRES)");
    if (s.driver == "SQLITE" && !s.path) throw Exception(where + ": DRIVER=SQLITE without PATH");
  }
}

void CheckDatabase(const std::string& aAlias) {
  try {
    TDatabase db;
    db.SetDatabaseName("kv_start_check");
    db.SetAliasName(aAlias);
    db.SetLoginPrompt(false);
    db.SetReadOnly(true);
    db.Open();
    TStringList tables;
    // SQLite can open a file without reading it; asking for the tables makes a damaged or foreign
    // file fail here.
    db.Connection()->GetTableNames("", false, tables);
    db.Close();
  } catch (const Exception& e) { throw Exception("database " + aAlias + " cannot be opened: " + e.Message()); }
}

std::string ListenError(int aPort, const std::string& aCause) {
  return "cannot listen on port " + std::to_string(aPort) + ": " + stcLowerFirst(aCause);
}

void CheckPortFree(int aPort, const std::string& aAddress) {
  // Port 0 lets the system choose, so there is nothing to test.
  if (aPort <= 0) return;
  // Bound as the server's engine binds (the address, or every IPv6 and IPv4
  // address on one socket; address reuse on), so a port only a closing
  // connection still holds passes.
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(static_cast<uint16_t>(aPort));
  addr6.sin6_addr = in6addr_any;
  sockaddr_in addr4{};
  addr4.sin_family = AF_INET;
  addr4.sin_port = htons(static_cast<uint16_t>(aPort));
  addr4.sin_addr.s_addr = htonl(INADDR_ANY);
  bool v6 = true;
  if (!aAddress.empty()) {
    if (::inet_pton(AF_INET, aAddress.c_str(), &addr4.sin_addr) == 1) v6 = false;
    else if (::inet_pton(AF_INET6, aAddress.c_str(), &addr6.sin6_addr) != 1)
      throw Exception(ListenError(aPort, "invalid address " + aAddress));
  }
  int fd = v6 ? ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0 && aAddress.empty()) {
    // No IPv6 here: the engine listens on IPv4 alone.
    v6 = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) throw Exception(ListenError(aPort, std::strerror(errno)));
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Where the system makes IPv6 sockets IPv6-only by default, a port held on IPv4 alone would
  // otherwise go unnoticed.
  if (v6 && aAddress.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const sockaddr* addr = v6 ? reinterpret_cast<const sockaddr*>(&addr6) : reinterpret_cast<const sockaddr*>(&addr4);
  const socklen_t size = v6 ? sizeof addr6 : sizeof addr4;
  int err = 0;
  // errno is kept at once because close may change it. The port is free again after the close, so
  // the result holds only for this moment.
  if (::bind(fd, addr, size) != 0 || ::listen(fd, 1) != 0) err = errno;
  ::close(fd);
  if (err) throw Exception(ListenError(aPort, std::strerror(err)));
}

std::string ProgramFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  // readlink writes no final zero, so the length it returns sets the end. "/opt/kv/server" gives
  // "/opt/kv"; a failure gives an empty text.
  const std::string name(path, static_cast<size_t>(n));
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace kv::samples
