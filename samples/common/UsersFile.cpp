/*
 * Keeps user names and salted password hashes in a text file and checks logins against it.
 * TUsersFile holds only the path, so a call works from whatever is on disk at that moment.
 * CreateWithAdmin makes the first file exclusively, SetPassword replaces the whole file by a
 * rename, and Load, Verify and Check just read. Readers take no lock: during a SetPassword they
 * see either the old file or the new one, whole.
 */
#include "samples/common/UsersFile.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SaveFiles.h"
#include "platform/rtl/ScopeExit.h"

namespace kv::samples {

namespace {

// aErr is passed by value, so clean-up calls that change errno after the failure do not alter the
// message.
[[noreturn]] void RaiseOS(const std::string& aWhat, int aErr) { throw EOSError(aWhat + ": " + std::strerror(aErr)); }

// getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop advances
// by what came and asks for the rest.
void RandomBytes(void* aBuffer, size_t aCount) {
  auto* p = static_cast<unsigned char*>(aBuffer);
  while (aCount > 0) {
    ssize_t n = ::getrandom(p, aCount, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseOS("getrandom", errno);
    }
    p += n;
    aCount -= static_cast<size_t>(n);
  }
}

// Writes all of aText to aFd and flushes it to disk.
void WriteAll(int aFd, const std::string& aText, const std::string& aPath) {
  // write may take only part of the text; at counts what has been accepted, and the next round
  // starts there.
  size_t at = 0;
  while (at < aText.size()) {
    ssize_t n = ::write(aFd, aText.data() + at, aText.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseOS("Cannot write " + aPath, errno);
    }
    at += static_cast<size_t>(n);
  }
  // The content must be on disk before SetPassword renames the file into place; otherwise a crash
  // could leave the new name on an empty file.
  if (::fsync(aFd) != 0) RaiseOS("Cannot write " + aPath, errno);
}

// Creates aPath exclusively with mode 0600 and aText in it; false when it exists.
bool CreateExclusive(const std::string& aPath, const std::string& aText) {
  // O_EXCL makes the test and the creation one step, so of two servers starting together only one
  // creates the file and the other gets false.
  int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    RaiseOS("Cannot create " + aPath, errno);
  }
  // A half-written file must not stay: the next start would take it for an existing users file and
  // never make the admin.
  try {
    WriteAll(fd, aText, aPath);
  } catch (...) {
    ::close(fd);
    ::unlink(aPath.c_str());
    throw;
  }
  ::close(fd);
  return true;
}

bool SameHash(const std::string& a, const std::string& b) {
  // Every byte of the longer text is looked at, whatever differs first.
  const size_t n = std::max(a.size(), b.size());
  // The lengths count on their own, because a missing byte is read as 0 below: "ab" and "ab" plus
  // a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

std::string HashPassword(const std::string& aPassword) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* setting = nullptr;
  for (const char* prefix : {"$y$", "$6$"}) {
    // A null random block: the library takes its salt from the kernel.
    setting = ::crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt);
    // The library reports an unsupported method by null or a text starting with '*'. Resetting
    // setting to null lets the test after the loop tell "none worked" from a usable one.
    if (setting && setting[0] != '*') break;
    setting = nullptr;
  }
  if (!setting) throw Exception("No password hashing method available");
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* hash = ::crypt_r(aPassword.c_str(), setting, data.get());
  if (!hash || hash[0] == '*') throw Exception("Password hashing failed");
  // hash points into *data, so it is copied out before the block is cleared.
  std::string result(hash);
  std::memset(data.get(), 0, sizeof(crypt_data));
  return result;
}

bool VerifyPassword(const std::string& aPassword, const std::string& aHash) {
  // Only "$id$..." hashes are accepted; this also rejects an empty entry and locked markers such
  // as "*" or "!".
  if (aHash.empty() || aHash[0] != '$') return false;
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash doubles as the setting: crypt_r takes method, cost and salt from its front, so
  // the right password reproduces the whole text.
  const char* hash = ::crypt_r(aPassword.c_str(), aHash.c_str(), data.get());
  // The comparison has to come before the memset below, since hash points into *data.
  const bool ok = hash && hash[0] != '*' && SameHash(hash, aHash);
  std::memset(data.get(), 0, sizeof(crypt_data));
  return ok;
}

std::string RandomPassword(size_t aLength) {
  // The characters I, O, l, 0 and 1 are absent. That leaves 57, so kLimit is 256 - 28 = 228 and
  // each character stands for exactly four byte values.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  // Bytes at or above the largest multiple of kSize are dropped: no bias.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string password;
  while (password.size() < aLength) {
    unsigned char bytes[32];
    RandomBytes(bytes, sizeof bytes);
    for (unsigned char b : bytes)
      if (b < kLimit && password.size() < aLength) password += kAlphabet[b % kSize];
  }
  return password;
}

bool ValidUserName(const std::string& aName) {
  if (aName.empty() || aName.size() > 64) return false;
  // Bytes above 0x7F fail whether char is signed or not: they are either negative, thus below ' ',
  // or greater than '~'. A ':' would end the name early when the line is split.
  for (char c : aName)
    if (c <= ' ' || c > '~' || c == ':') return false;
  return true;
}

std::optional<std::string> TUsersFile::CreateWithAdmin() {
  std::string password = RandomPassword();
  // The hash is computed before the file is tried, so finding an existing file still costs one
  // hashing, and the new password is dropped unused.
  if (!CreateExclusive(path_, "admin:" + HashPassword(password) + "\n")) return std::nullopt;
  return password;
}

std::vector<std::pair<std::string, std::string>> TUsersFile::Load() const {
  std::ifstream in(path_, std::ios::binary);
  // A failed stream open need not set errno; ENOENT then stands in for it.
  if (!in) RaiseOS("Cannot read " + path_, errno ? errno : ENOENT);
  std::vector<std::pair<std::string, std::string>> users;
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the LF; a CR left by an editor would become part of the hash and no
    // password would match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (!ValidUserName(name)) continue;
    users.emplace_back(std::move(name), line.substr(colon + 1));
  }
  return users;
}

void TUsersFile::Verify() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    RaiseOS("users file " + path_, errno);
  }
  if (!S_ISREG(st.st_mode)) throw Exception("users file " + path_ + ": not a regular file");
  std::ifstream in(path_, std::ios::binary);
  if (!in) RaiseOS("users file " + path_, errno ? errno : EACCES);
  std::string line, bad;
  int number = 0, badCount = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // "bob:$6$..." passes; "bob", "bob:" and "bob:secret" are counted as bad. Load is more lenient
    // and returns the last two, which VerifyPassword then refuses.
    const size_t colon = line.find(':');
    // A hash is in crypt(3) form: "$id$...".
    if (colon != std::string::npos && ValidUserName(line.substr(0, colon)) && colon + 1 < line.size() &&
        line[colon + 1] == '$')
      continue;
    // The first ten line numbers are listed: twelve bad lines give ten numbers and " and 2 more".
    if (badCount++ < 10) bad += (bad.empty() ? "" : ", ") + std::to_string(number);
  }
  // getline stops on a read error just as at the end of the file; bad() tells the two apart.
  if (in.bad()) RaiseOS("users file " + path_, EIO);
  if (badCount > 10) bad += " and " + std::to_string(badCount - 10) + " more";
  if (badCount > 0)
    throw Exception("users file " + path_ + ": malformed line" + (badCount > 1 ? "s " : " ") + bad +
                    " (each line is NAME:HASH; --add-user writes them)");
}

bool TUsersFile::Check(const std::string& aName, const std::string& aPassword) const {
  // A fixed hash for unknown names, so that they take as long as known ones.
  static const std::string dummy = HashPassword("no such user");
  std::string hash;
  bool known = false;
  try {
    for (auto& [name, h] : Load())
      if (name == aName) {
        hash = h;
        known = true;
        break;
      }
  } catch (const Exception&) { known = false; }
  const bool match = VerifyPassword(aPassword, known ? hash : dummy);
  // known is needed too, because the password "no such user" really does match the dummy hash.
  return known && match;
}

void TUsersFile::SetPassword(const std::string& aName, const std::string& aPassword) {
  if (!ValidUserName(aName)) throw Exception("Invalid user name");
  // Hashing is slow on purpose, so it is done before the lock is taken.
  const std::string hash = HashPassword(aPassword);
  // One read-modify-write at a time, across processes: the lock is taken on
  // a file beside the users file, which (unlike the users file) is never
  // replaced.
  const std::string lockName = path_ + ".lock";
  const int lockFd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) RaiseOS("Cannot create " + lockName, errno);
  TScopeExit lockHold([lockFd] { ::close(lockFd); });  // releases the lock
  while (::flock(lockFd, LOCK_EX) != 0)
    if (errno != EINTR) RaiseOS("Cannot lock " + lockName, errno);
  // Keep every other line as it is (comments included).
  std::string text;
  bool replaced = false;
  {
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
      const size_t colon = line.find(':');
      // The first line of the user is replaced where it stands and any duplicates are dropped. A
      // missing file simply yields no lines, so the result is the new entry alone.
      if (colon != std::string::npos && line.substr(0, colon) == aName && line[0] != '#') {
        if (!replaced) text += aName + ":" + hash + "\n";
        replaced = true;
        continue;
      }
      text += line + "\n";
    }
  }
  if (!replaced) text += aName + ":" + hash + "\n";
  // A temporary of its own (mode 0600), open until it is in place; the
  // leftovers of a killed run go first.
  std::string temp;
  const int fd = CreateSaveTemp(path_, temp, 0600);
  if (fd < 0) RaiseOS("Cannot create a temporary file for " + path_, errno);
  try {
    WriteAll(fd, text, temp);
  } catch (...) {
    ::unlink(temp.c_str());
    ::close(fd);
    throw;
  }
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    // errno is saved first, because unlink and close may overwrite it.
    const int err = errno;
    ::unlink(temp.c_str());
    ::close(fd);
    RaiseOS("Cannot replace " + path_, err);
  }
  ::close(fd);
  SyncFolderOf(path_);  // makes the rename itself durable
}

}  // namespace kv::samples
