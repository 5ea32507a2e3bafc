/*
 * Converts lock file fields to and from fixed bytes, and puts a finished file under its name in
 * one step. The field functions work on a caller's buffer and check no bounds: it must have 4
 * bytes for an integer and ShortStrSize for a short string.
 */
#include "server/LockBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SaveFiles.h"

namespace kv::lockbytes {

namespace {
constexpr size_t kMaxChars = ShortStrSize - 1;
}  // namespace

// Lowest byte first on any machine: 258 becomes 2, 1, 0, 0. Shifting unsigned keeps the bit
// pattern of a negative value.
void PutInt32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t GetInt32(const uint8_t* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  return static_cast<int32_t>(u);
}

void PutShortStr(uint8_t* p, const std::string& s) {
  // Clears the field first, so a shorter name leaves nothing of a longer one behind it.
  std::memset(p, 0, ShortStrSize);
  const size_t n = s.size() < kMaxChars ? s.size() : kMaxChars;
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, s.data(), n);
}

bool GetShortStr(const uint8_t* p, std::string& s) {
  if (p[0] > kMaxChars) return false;
  s.assign(reinterpret_cast<const char*>(p + 1), p[0]);
  return true;
}

void PutSignature(uint8_t* p) {
  std::memset(p, 0, ShortStrSize);
  p[0] = static_cast<uint8_t>(SignatureLen);
  std::memcpy(p + 1, Signature, SignatureLen);
}

bool IsSignature(const uint8_t* p) { return p[0] == SignatureLen && std::memcmp(p + 1, Signature, SignatureLen) == 0; }

void PutFileInPlace(const std::string& fileName, const std::vector<uint8_t>& bytes, bool replace) {
  // The leftovers of a killed save go first; the new temporary stays locked
  // (open) until it is in place.
  std::string temp;
  const int fd = CreateSaveTemp(fileName, temp, 0666);
  if (fd < 0) throw EFCreateError(Format("Cannot create file \"%s\". %s", fileName.c_str(), std::strerror(errno)));
  bool written = true;
  for (size_t done = 0; done < bytes.size() && written;) {
    const ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, or the loop might never end.
    if (r <= 0) written = false;
    else done += static_cast<size_t>(r);
  }
  // The data must be on disk before the name points to it, or a crash could leave a partial file
  // in place.
  if (written && ::fsync(fd) != 0) written = false;
  if (!written) {
    ::unlink(temp.c_str());
    ::close(fd);
    throw EWriteError(SWriteError);
  }
  const int rc = replace ? ::rename(temp.c_str(), fileName.c_str()) : ::link(temp.c_str(), fileName.c_str());
  // Kept because unlink and close may change errno before it is looked at.
  const int err = errno;
  // link leaves the temporary as a second name of the same file, while a successful rename has
  // used it up.
  if (!replace || rc != 0) ::unlink(temp.c_str());
  ::close(fd);
  if (rc != 0 && !(!replace && err == EEXIST))
    throw EFCreateError(Format("Cannot create file \"%s\". %s", fileName.c_str(), std::strerror(err)));
}

bool SameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  // Device and inode together identify a file; a path that is gone gives false.
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kv::lockbytes
