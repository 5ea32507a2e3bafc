#pragma once
// The byte forms the lock files share, and how a new lock file is put in
// place.
#include <cstdint>
#include <string>
#include <vector>

namespace kv::lockbytes {

// The signature text, written as a short string of 16 characters.
inline constexpr char Signature[] = "KAVLON.LOCK";
inline constexpr size_t SignatureLen = sizeof(Signature) - 1;
// A short string field: length byte and 16 characters.
inline constexpr size_t ShortStrSize = 17;

void PutInt32(uint8_t* p, int32_t v);
int32_t GetInt32(const uint8_t* p);
// The characters (at most 16) after their length byte, zero bytes after them.
void PutShortStr(uint8_t* p, const std::string& s);
// False for a length beyond the field.
bool GetShortStr(const uint8_t* p, std::string& s);
// The signature as a short string field.
void PutSignature(uint8_t* p);
bool IsSignature(const uint8_t* p);

// Writes bytes as the file fileName without any process ever seeing it half
// written: they go to a file aside that is then linked in when fileName is
// missing (another process that created it meanwhile wins) or, with
// replace, renamed over it. EFCreateError when that fails.
void PutFileInPlace(const std::string& fileName, const std::vector<uint8_t>& bytes, bool replace);

// Whether the open file fd is still the one the path names.
bool SameFile(int fd, const std::string& path);

}  // namespace kv::lockbytes
