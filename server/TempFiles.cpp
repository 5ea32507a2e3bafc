/*
 * Makes uniquely named temporary files and can replace a file by a compressed copy of it. Names
 * come from a process-wide counter; creation opens them exclusively and moves on to the next
 * counter value when a name is taken. A created file deletes itself when freed, and the
 * compression step switches that off only once it has succeeded, which hands the file to the
 * caller.
 */
#include "server/TempFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ZLib.h"

namespace kv {

namespace {

// Names skipped in one call before giving up: only a folder that someone
// else fills with our names gets that far.
constexpr int kMaxNameAttempts = 10000;

std::mutex& CounterLock() {
  static std::mutex lock;
  return lock;
}
uint64_t fileCounter = 1;

// The path is normalized as text, so "/tmp/a/../b" becomes "/tmp/b/" whether or not the folder
// exists. If no absolute path can be formed, the folder is used as given.
std::string FullFolder(const std::string& aFolder) {
  if (aFolder.empty()) return {};
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(aFolder, ec);
  if (ec) return IncludeTrailingPathDelimiter(aFolder);
  return IncludeTrailingPathDelimiter(full.lexically_normal().string());
}

[[noreturn]] void CreateError(const std::string& name, int err) {
  throw EFCreateError(Format("Cannot create file \"%s\". %s", name.c_str(), std::strerror(err)));
}

}  // namespace

std::string kvGetTempFileName(const std::string& aFolder, uint32_t aUserId) {
  std::string folder = FullFolder(aFolder);
  uint64_t n;
  {
    std::lock_guard guard(CounterLock());
    n = fileCounter++;
  }
  // Counter 1 and user 16 give "0001-0010.tmp"; four digits are a minimum, so counter 65536 gives
  // "10000".
  return folder + IntToHex(n, 4) + "-" + IntToHex(aUserId, 4) + ".tmp";
}

std::unique_ptr<TFileObject> kvCreateTempFile(const std::string& aFolder, uint32_t aUserId, std::string& aName) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = kvGetTempFileName(aFolder, aUserId);
    int fd;
    // An interrupted open retries the same name. Only EEXIST moves on to a new one; any other
    // error, such as a missing folder, would fail for each name and is thrown at once.
    do { fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600); } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      CreateError(name, errno);
    }
    std::unique_ptr<TFileObject> file;
    // Until the TFileObject exists nothing else owns the descriptor or the file on disk, so a
    // failure here has to undo both.
    try {
      file = std::make_unique<TFileObject>(fd, name);
    } catch (...) {
      ::close(fd);
      ::unlink(name.c_str());
      throw;
    }
    file->SetDeleteOnFree(true);
    aName = name;
    return file;
  }
  CreateError(kvGetTempFileName(aFolder, aUserId), EEXIST);
}

std::string kvGetTempFolder(bool aWithBackslash) {
  const char* env = std::getenv("TMPDIR");
  std::string folder = env ? Trim(env) : std::string();
  // Trailing slashes are then stripped ("/tmp//" becomes "/tmp"), but a lone "/" stays, as it is
  // the root.
  if (folder.empty()) folder = P_tmpdir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return aWithBackslash ? IncludeTrailingPathDelimiter(folder) : folder;
}

void kvCOmpressTempFile(const std::string& aFolder, uint32_t aUserId, const std::string& aFileName,
                        std::string& aNewName) {
  // Held locally until the end, so a failure leaves aNewName untouched and a caller may pass one
  // string as both aFileName and aNewName.
  std::string newName;
  {
    TFileStream source(aFileName, fmOpenRead);
    std::unique_ptr<TFileObject> target = kvCreateTempFile(aFolder, aUserId, newName);
    ZCompressStream(source, *target, zlibDefault);
    // Kept from here on: it is the caller's now.
    target->SetDeleteOnFree(false);
  }
  DeleteFile(aFileName);
  aNewName = newName;
}

}  // namespace kv
