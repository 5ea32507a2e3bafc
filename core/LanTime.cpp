/*
 * Finds the current time for a path by asking the server that holds it. CurLanTime cuts the path
 * to its folder and, when that is not already a network name, has GetNetworkDriveMap look for the
 * mount that holds it and build \\server\share. The server part then goes to LanServerTime, which
 * calls LanTimeQuery, checks the reply and shifts it to the server's local time. A step that fails
 * leads back to Now(). LanMountTable and LanTimeQuery are plain globals read without a lock, so
 * set them before other threads call in.
 */
#include "core/LanTime.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace kv {

namespace {

constexpr int32_t kNotSupported = 50;

int32_t NoTimeQuery(const std::string&, TTimeOfDayInfo&) { return kNotSupported; }

bool IsSep(char c) { return c == '\\' || c == '/'; }

// The mount table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(std::string_view s) {
  // Decodes \040 as 0*64 + 4*8 + 0 = 32, a blank. The first digit stops at 3 so that the value
  // fits a byte; an incomplete or non-octal sequence is copied as it stands.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct MountEntry {
  std::string device, dir, type, options;
};

bool IsNetworkType(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kTypes = {"nfs",   "nfs4",       "cifs", "smb3",
                                                             "sshfs", "fuse.sshfs", "9p"};
  for (std::string_view t : kTypes)
    if (type == t) return true;
  return false;
}

// The value of name= in a comma-separated option list, "" when absent.
std::string Option(std::string_view options, std::string_view name) {
  size_t p = 0;
  // The test is <= so that an empty last option still gets its turn; p then becomes size + 1 and
  // ends the loop.
  while (p <= options.size()) {
    size_t end = options.find(',', p);
    if (end == std::string_view::npos) end = options.size();
    std::string_view opt = options.substr(p, end - p);
    // Requiring the = right after the name keeps "addr" from matching "addr2=x", and comparing at
    // the option's start keeps it from matching "mountaddr=x".
    if (opt.size() > name.size() && opt.substr(0, name.size()) == name && opt[name.size()] == '=')
      return std::string(opt.substr(name.size() + 1));
    p = end + 1;
  }
  return "";
}

// "host:rest", "[v6]:rest"; false without the colon.
bool SplitHostColon(std::string_view s, std::string& host, std::string& rest) {
  size_t colon;
  // An IPv6 host has colons of its own, so the one that separates it is looked for after the
  // bracket: "[fe80::1]:/x" gives host "fe80::1" and rest "/x".
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(s.substr(0, colon));
  }
  rest = std::string(s.substr(colon + 1));
  return true;
}

// The server and share of a network mount, false when the source names none.
bool ServerOf(const MountEntry& m, std::string& server, std::string& share) {
  std::string_view dev = m.device;
  if (m.type == "cifs" || m.type == "smb3") {
    if (dev.size() < 3 || !IsSep(dev[0]) || !IsSep(dev[1])) return false;
    dev.remove_prefix(2);
    size_t sep = 0;
    while (sep < dev.size() && !IsSep(dev[sep])) ++sep;
    server = std::string(dev.substr(0, sep));
    share = sep < dev.size() ? std::string(dev.substr(sep + 1)) : std::string();
  } else if (m.type == "nfs" || m.type == "nfs4") {
    // An nfs source without a colon still has a server when the options carry addr=; the whole
    // source then serves as the share.
    if (!SplitHostColon(dev, server, share)) {
      server = Option(m.options, "addr");
      share = std::string(dev);
    }
  } else if (m.type == "sshfs" || m.type == "fuse.sshfs") {
    // Drops the user name: in "me@host:/dir" the search runs back from the first colon, so an @
    // further on in the directory is not taken for it.
    size_t at = dev.rfind('@', dev.find(':'));
    if (at != std::string_view::npos) dev.remove_prefix(at + 1);
    if (!SplitHostColon(dev, server, share)) return false;
  } else {  // 9p: the address over TCP, else the mount tag of the host
    server = Option(m.options, "addr");
    if (server.empty()) server = std::string(dev);
    share = Option(m.options, "aname");
  }
  // A separator or blank in the server would shift the boundaries of the \\server\share name built
  // from it, so such a source counts as having no server.
  for (char c : server)
    if (IsSep(c) || c <= ' ') return false;
  if (server.empty()) return false;
  while (!share.empty() && IsSep(share.front())) share.erase(share.begin());
  for (char& c : share)
    if (c == '/') c = '\\';
  return true;
}

bool Contains(const std::string& mountDir, const std::string& path) {
  // The root needs its own case, because the test below expects a slash after the mount folder.
  if (mountDir == "/") return true;
  if (path.compare(0, mountDir.size(), mountDir) != 0) return false;
  // The next character must be a slash, otherwise a mount at /mnt/a would claim /mnt/ab/x.
  return path.size() == mountDir.size() || path[mountDir.size()] == '/';
}

std::string AbsolutePath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return "";
  // Normalizing works on the text alone, so "." and ".." go but symbolic links are not followed.
  // Trailing slashes are then cut to match the form of the mount folders.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string LanMountTable = "/proc/self/mounts";
TLanTimeQuery LanTimeQuery = NoTimeQuery;

std::string GetNetworkDriveMap(std::string_view path, const std::string& mountTable) {
  std::string abs = AbsolutePath(path);
  if (abs.empty()) return "";
  std::ifstream in(mountTable.empty() ? LanMountTable : mountTable);
  if (!in) return "";
  MountEntry best;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountEntry m;
    // A line with fewer than three fields is skipped; the options may be missing and stay empty.
    if (!(fields >> m.device >> m.dir >> m.type)) continue;
    fields >> m.options;
    // Unescaping comes after the split into fields, since a decoded blank would otherwise break a
    // field in two.
    m.device = Unescape(m.device);
    m.dir = Unescape(m.dir);
    if (m.dir.empty() || m.dir[0] != '/') continue;
    while (m.dir.size() > 1 && m.dir.back() == '/') m.dir.pop_back();
    // The deepest mount holding the path; of equal ones the last mounted.
    if (Contains(m.dir, abs) && (!found || m.dir.size() >= best.dir.size())) {
      best = std::move(m);
      found = true;
    }
  }
  std::string server, share;
  // The type is judged after the search has ended, so a local file system mounted deeper inside a
  // network mount wins and gives "".
  if (!found || !IsNetworkType(best.type) || !ServerOf(best, server, share)) return "";
  return "\\\\" + server + "\\" + share;
}

bool LanServerTime(const std::string& server, TDateTime& time) {
  // Calling a copy keeps the running function alive should the query itself assign LanTimeQuery.
  TLanTimeQuery query = LanTimeQuery;
  if (!query) return false;
  TTimeOfDayInfo info;
  try {
    if (query(server, info) != 0) return false;
  } catch (...) { return false; }
  TDateTime date, tod;
  // The fields are unsigned 32-bit values, so they are bounded before the casts to int below. Day
  // 31 passes here for any month; the calendar is left to TryEncodeDate.
  if (info.Year > 9999 || info.Month > 12 || info.Day > 31 || info.Hours > 23 || info.Mins > 59 || info.Secs > 59 ||
      info.Hunds > 99)
    return false;
  if (!TryEncodeDate(int(info.Year), int(info.Month), int(info.Day), date) ||
      !TryEncodeTime(int(info.Hours), int(info.Mins), int(info.Secs), int(info.Hunds) * 10, tod))
    return false;
  // A TDateTime counts days, so date and time of day simply add up, and minutes become days by
  // dividing by 1440. A TimeZone of 300 takes off 5 hours, -60 adds one, and -1 leaves the time
  // unshifted.
  double t = date.Val + tod.Val;
  if (info.TimeZone != -1) t -= info.TimeZone / 1440.0;
  time = TDateTime(t);
  return true;
}

TDateTime CurLanTime(std::string_view path, bool network) {
  // Every road without the network ends at the local clock.
  if (!network) return Now();
  size_t last = path.find_last_of("\\/");
  if (last == std::string_view::npos) return Now();
  std::string_view dir = path.substr(0, last + 1);
  if (dir.size() < 2 || !IsSep(dir[0]) || !IsSep(dir[1])) {
    // The mapped name starts with two backslashes, so the nested call takes the branch below and
    // goes no deeper.
    std::string name = GetNetworkDriveMap(dir);
    return name.empty() ? Now() : CurLanTime(name, network);
  }
  std::string_view rest = dir.substr(2);
  size_t sep = 0;
  while (sep < rest.size() && !IsSep(rest[sep])) ++sep;
  // Preset to the local clock, because LanServerTime leaves t alone when it fails.
  TDateTime t = Now();
  LanServerTime("\\\\" + std::string(rest.substr(0, sep)), t);
  return t;
}

}  // namespace kv
