#pragma once
// The users file of the sample servers: one "name:hash" line per user, the hash
// in crypt(3) form. Only hashes are ever stored; passwords are never written
// or logged.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::samples {

// A new crypt(3) hash of aPassword with a fresh random salt (yescrypt, or
// sha512-crypt where yescrypt is missing). Raises Exception on failure.
std::string HashPassword(const std::string& aPassword);
// Whether aPassword hashes to aHash; the two hash texts are compared in
// constant time. An empty or malformed hash never matches.
bool VerifyPassword(const std::string& aPassword, const std::string& aHash);
// A random password of aLength letters and digits from the kernel's generator.
std::string RandomPassword(size_t aLength = 20);
// A user name fit for the file: not empty, at most 64 bytes, printable ASCII
// without ':' and spaces.
bool ValidUserName(const std::string& aName);

class TUsersFile {
public:
  explicit TUsersFile(std::string aPath) : path_(std::move(aPath)) {}
  const std::string& Path() const { return path_; }

  // Creates the file exclusively (mode 0600) with the user "admin" and a new
  // random password, which is returned (the only place it ever appears).
  // nullopt when the file exists already (it is left as it is). Raises
  // EOSError on other failures.
  std::optional<std::string> CreateWithAdmin();
  // The entries of the file ("#" comments and blank lines skipped, malformed
  // lines ignored). Raises EOSError when it cannot be read.
  std::vector<std::pair<std::string, std::string>> Load() const;
  // The start-up check of an existing file: raises Exception naming the file
  // when it is not a regular file, cannot be read, or has lines that are not
  // "name:hash" (their numbers listed). A missing file passes: the first
  // start makes it.
  void Verify() const;
  // Re-reads the file and checks the name and password against it. An
  // unknown name costs the same hashing work as a known one.
  bool Check(const std::string& aName, const std::string& aPassword) const;
  // Adds the user, or gives an existing one a new password: the file is
  // rewritten through a temporary file (mode 0600) renamed into place, under
  // a lock on "<file>.lock" that serialises concurrent runs.
  void SetPassword(const std::string& aName, const std::string& aPassword);

private:
  std::string path_;
};

}  // namespace kv::samples
