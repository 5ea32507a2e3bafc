/*
 * Creates locked temporary files beside a save target, removes those left by interrupted saves,
 * and syncs the folder. An flock on the open descriptor marks a temporary as in use; the kernel
 * drops it when the process dies, which is how leftovers are recognised. Since names can change
 * between open and lock, both sides check the name again once locked.
 */
#include "platform/rtl/SaveFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv {

namespace {

constexpr char kTempMark[] = ".tmp-";
constexpr size_t kSuffixLength = 6;

bool TempSuffixChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The folder ("." for none) and the name of a path.
void SplitPath(const std::string& aPath, std::string& aFolder, std::string& aName) {
  const size_t slash = aPath.find_last_of('/');
  aFolder = slash == std::string::npos ? "." : (slash == 0 ? "/" : aPath.substr(0, slash));
  aName = slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}

std::string RandomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kSuffixLength];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(::rand());
  std::string suffix;
  for (unsigned char b : bytes) suffix += kAlphabet[b % (sizeof kAlphabet - 1)];
  return suffix;
}

// The descriptor refers to the file that now bears aName.
bool StillNamed(int aFd, const std::string& aName) {
  struct stat byFd {
  }, byName{};
  // Device and inode together identify a file; lstat keeps a symbolic link from passing as its
  // target.
  return ::fstat(aFd, &byFd) == 0 && ::lstat(aName.c_str(), &byName) == 0 && byFd.st_dev == byName.st_dev &&
         byFd.st_ino == byName.st_ino;
}

}  // namespace

void RemoveStaleSaveTemps(const std::string& aTarget) {
  std::string folder, name;
  SplitPath(aTarget, folder, name);
  const std::string prefix = name + kTempMark;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string entryName = entry->d_name;
    // For target "a.ini" this accepts "a.ini.tmp-Ab3dE9" but not a longer or shorter suffix.
    if (entryName.size() != prefix.size() + kSuffixLength || entryName.compare(0, prefix.size(), prefix) != 0) continue;
    bool suffixOk = true;
    for (size_t i = prefix.size(); i < entryName.size(); ++i) suffixOk = suffixOk && TempSuffixChar(entryName[i]);
    if (!suffixOk) continue;
    const std::string path = folder + "/" + entryName;
    // O_NONBLOCK keeps a FIFO with a matching name from stalling the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A save under way holds its temporary's lock; a killed one holds none.
    struct stat st {};
    // LOCK_NB skips saves in progress. The name check comes last because a save may have renamed
    // its file before the lock was gained.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, path))
      ::unlink(path.c_str());
    ::close(fd);
  }
  ::closedir(dir);
}

// The returned descriptor carries the lock, so the caller must keep it open until the rename; on
// -1, errno tells why.
int CreateSaveTemp(const std::string& aTarget, std::string& aTempName, mode_t aMode) {
  RemoveStaleSaveTemps(aTarget);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = aTarget + kTempMark + RandomSuffix();
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, aMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Another save's clean-up may have taken the file between its creation
    // and the lock: then it is gone, and a new one is made.
    if (::flock(fd, LOCK_EX) == 0 && StillNamed(fd, temp)) {
      aTempName = temp;
      return fd;
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Syncing the folder makes a finished rename survive a crash; failures are ignored.
void SyncFolderOf(const std::string& aPath) {
  std::string folder, name;
  SplitPath(aPath, folder, name);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kv
