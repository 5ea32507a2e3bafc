#pragma once
// Temporary files of large packets: their names, their exclusive creation,
// the system's temporary folder, and compression into a new temporary file.
#include <cstdint>
#include <memory>
#include <string>

#include "core/FileObject.h"

namespace kv {

// folder + process counter (hex, >= 4 digits) + "-" + user id (hex, >= 4
// digits) + ".tmp". A folder that is not empty is made a full path with a
// trailing '/'; an empty folder gives a name relative to the current
// directory. The counter is process-wide, 64-bit, starts at 1 and is taken
// under a lock, so every call gives a new name.
std::string kvGetTempFileName(const std::string& aFolder, uint32_t aUserId);

// Creates a new temporary file exclusively (mode 0600) under the next free
// name: a name that already exists is skipped, never opened. The file is
// open for reading and writing and deletes itself when freed; its name is
// returned in aName. EFCreateError when it cannot be created.
std::unique_ptr<TFileObject> kvCreateTempFile(const std::string& aFolder, uint32_t aUserId, std::string& aName);

// TMPDIR, or the system's default when unset or blank; '/' appended when
// asked (and otherwise left off).
std::string kvGetTempFolder(bool aWithBackslash);

// Compresses aFileName (zlib, default level) into a new temporary file made
// as kvCreateTempFile does, returns its name in aNewName and deletes
// aFileName once both are closed. On failure the new file is removed and
// aFileName kept.
void kvCOmpressTempFile(const std::string& aFolder, uint32_t aUserId, const std::string& aFileName,
                        std::string& aNewName);

}  // namespace kv
