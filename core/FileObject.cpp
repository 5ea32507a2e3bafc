/*
 * Holds a file by name or adopted descriptor, and closes it before the optional delete.
 */
#include "core/FileObject.h"

#include <unistd.h>

namespace kv {

TFileObject::TFileObject(const std::string& fileName, uint16_t mode) : TFileStream(fileName, mode) {}

TFileObject::TFileObject(int adoptedFd, const std::string& fileName) : TFileStream(adoptedFd, fileName) {}

TFileObject::~TFileObject() {
  if (fd_ >= 0) {
    ::close(fd_);
    // The base destructor runs next and must not find the closed descriptor.
    fd_ = -1;
  }
  if (deleteOnFree_) DeleteFile(FileName());
}

}  // namespace kv
