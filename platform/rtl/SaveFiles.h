#pragma once
// The temporary files of saves that write a whole file aside and rename it
// over the old one. A save's temporary is "<target>.tmp-XXXXXX", created
// exclusively and held under an advisory lock (flock) until it is renamed or
// removed. The lock tells a later save of the same file the leftovers of a
// killed save (no one holds them) from the temporaries of saves still under
// way in other threads or processes: the former are removed, the latter kept.
#include <sys/types.h>

#include <string>

namespace kv {

// Removes the stale temporaries of aTarget, then creates a new one (mode
// aMode less the umask), locked. Returns its descriptor and sets aTempName;
// -1 with errno set on failure.
int CreateSaveTemp(const std::string& aTarget, std::string& aTempName, mode_t aMode = 0600);
// Removes the temporaries of aTarget that no save holds.
void RemoveStaleSaveTemps(const std::string& aTarget);
// Flushes the folder that holds aPath, which makes a rename in it durable.
void SyncFolderOf(const std::string& aPath);

}  // namespace kv
