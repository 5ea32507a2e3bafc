#pragma once
// Types and limits of the saved-table image, whose writer and readers are
// methods of TKvMemCursor (KvMemImage.cpp).
//
// Image layout (little-endian; "start" is the image's first byte):
//   0    4   total length of the image, counting these 4 (int32)
//   4    1   kind: 'S' plain, 'P' protected, 'E' error text (the rest of the data)
//   5    40  'P' only: the protection block (KvMemAlg.h), bytes 0-37 enciphered
//        4   record count R, 4 field count F, 4 layout length L (int32 each)
//        L   the layout text (KvMemLayout.h)
//        [ '*', int16 N, N characters ]  the notes, when there are any
//        R records: a map of F bytes (bytes stored per field, 0 = empty), then
//        the stored values in layout order; texts and blobs as int32 n + n bytes
// In a protected image every byte after the layout text is enciphered with
// the clear GUID text of the protection block as the key.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "memtable/KvMemAlg.h"
#include "platform/rtl/Sets.h"

namespace kv {

class TStream;
class TComponent;

enum TKvMemSaveOption : uint8_t { savAutoBackup, savSlowMode, savSortOnIndex };
using TKvMemSaveOptions = TSet<TKvMemSaveOption>;

// Decides which password opens a protected image. Block holds the block as
// read; Password the cursor's password. On success the handler puts the
// deciphered block into Block and the password that opened it into Password
// (the engine session tries the given one, remembered ones, then prompts).
using TImagePasswordEvent = std::function<bool(TProtectionBlock& Block, std::string& Password)>;
// The 16 bytes of each new image GUID (tests make them fixed).
using TImageGuidEvent = std::function<std::array<uint8_t, 16>()>;

// What the loader accepts, and so what the writer writes.
inline constexpr int32_t MaxImageTextLength = 8191;
inline constexpr int32_t MaxImageBlobLength = 0x3FFFFFFF;
inline constexpr int32_t MaxImageNotesLength = 32767;

// Texts of the writer's refusals (raised before anything is written).
inline constexpr const char* SImageTextTooLong =
    "Field '%s' holds a text of %lld characters; a saved table keeps at most %d";
inline constexpr const char* SImageBlobTooLong = "BLOB field '%s' holds %lld bytes; a saved table keeps at most %d";
inline constexpr const char* SImageNotesTooLong = "Table notes of %lld characters cannot be saved; at most %d are kept";
inline constexpr const char* SImageTooLarge = "Table image of %lld bytes is too large to be saved";
inline constexpr const char* SImageNoFields = "Table without fields cannot be saved";

// The backup name of a table file: its extension replaced by ".~d".
std::string ImageBackupName(const std::string& FileName);

// Replaces the file's content by Size bytes: they go to a new temporary file
// in the same folder (created exclusively, mode 0600, or the old file's
// mode), which is flushed and renamed over the file, so that the old content
// stays whole until the new one is complete. A symbolic link is followed.
// BeforeRename runs between flushing and renaming (tests simulate a crash
// there); when it raises, the temporary file is removed. Failures raise
// EFCreateError "Cannot create file ...".
void ReplaceFileContent(const std::string& FileName, const void* Data, size_t Size,
                        const std::function<void(const std::string& TempName)>& BeforeRename = {});

}  // namespace kv
