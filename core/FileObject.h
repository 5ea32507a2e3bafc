#pragma once
// A file stream that keeps its name and can delete its file when freed
// (temporary files handed from one owner to the next).
#include <cstdint>
#include <string>

#include "platform/rtl/Streams.h"

namespace kv {

class TFileObject : public TFileStream {
public:
  // Opens the file with the platform's modes (fmCreate, fmOpenRead, ...).
  TFileObject(const std::string& fileName, uint16_t mode);
  // Takes over a descriptor the caller opened under fileName.
  TFileObject(int adoptedFd, const std::string& fileName);
  // Closes the file, then deletes it when DeleteOnFree is set.
  ~TFileObject() override;

  bool DeleteOnFree() const { return deleteOnFree_; }
  void SetDeleteOnFree(bool v) { deleteOnFree_ = v; }

private:
  bool deleteOnFree_ = false;
};

}  // namespace kv
