#pragma once
// Slots and record buffers of the memory table (slot forms: KvMemField.h).
//
// Slots sit at any byte offset, so every access goes through memcpy. Blocks
// addressed by pointer slots (long texts and the blob kinds) come from
// AllocSlotBlock and go back through FreeSlotBlock; a buffer owns the blocks
// its slots point to: copying a buffer copies them, clearing frees them.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "memtable/KvMemField.h"

namespace kv {

template <class T>
T SlotGet(const void* slot) {
  T v;
  std::memcpy(&v, slot, sizeof v);
  return v;
}
template <class T>
void SlotSet(void* slot, T v) {
  std::memcpy(slot, &v, sizeof v);
}

// Field Index's bit in the null-flag words at FlagsOffset of a record.
inline bool RecNullFlag(const uint8_t* record, int32_t flagsOffset, int index) {
  return (record[flagsOffset + index / 8] >> (index % 8)) & 1;
}
inline void SetRecNullFlag(uint8_t* record, int32_t flagsOffset, int index, bool isNull) {
  uint8_t& byte = record[flagsOffset + index / 8];
  const auto bit = static_cast<uint8_t>(1u << (index % 8));
  byte = isNull ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

// The pointer of a long-text or blob-kind slot.
inline char* SlotBlock(const void* slot) { return SlotGet<char*>(slot); }
inline void SetSlotBlock(void* slot, void* block) { SlotSet<void*>(slot, block); }
// The length word that follows the pointer of a blob-kind slot.
inline int32_t SlotBlobLength(const void* slot) { return SlotGet<int32_t>(static_cast<const char*>(slot) + SIZECHAR); }
inline void SetSlotBlobLength(void* slot, int32_t n) { SlotSet<int32_t>(static_cast<char*>(slot) + SIZECHAR, n); }

// A zero-filled block of `size` bytes (at least one).
char* AllocSlotBlock(size_t size);
void FreeSlotBlock(void* block);

// The text of a short-text slot (never beyond its Length).
std::string_view SlotShortStr(const void* slot, const TKvMemField& field);
// Stores the first Length characters of `text`, zero-terminated and
// zero-filled to the slot's end.
void SetSlotShortStr(void* slot, const TKvMemField& field, std::string_view text);
// The text of a long-text slot; empty for a null pointer.
std::string_view SlotLongStr(const void* slot);
// The bytes of a blob-kind slot; empty for a null pointer or a length below 1.
std::string_view SlotBlobBytes(const void* slot);
// Replaces a blob-kind slot's block by a copy of `bytes`, closed by one zero
// byte beyond the length (a null pointer and length 0 for no bytes).
void SetSlotBlobBytes(void* slot, std::string_view bytes);

// Frees the block of a pointer slot, if any, and nulls the pointer (the
// length word of a blob slot is left as it is).
void KillBuf(void* slot);
// The target's text is freed, then it gets its own copy of the source text
// (null when the source is null or empty).
void CopyLongString(const void* source, void* target);
// The target's block is freed, then it gets a copy of the source block and
// its length (null and length 0 when the source is null or its length is below 1).
void CopyBlobField(const void* source, void* target);
// True when all `count` bytes are 0, and for a count of 0 or less.
bool IsBufEmpty(const void* buf, int64_t count);

// Record buffers of `recordSize` bytes, zero-filled.
uint8_t* AllocRecBuf(int32_t recordSize);
// Frees the blocks the buffer's pointer slots address; nothing for null.
void ClearRecBuf(uint8_t* buf, const TKvMemFieldInfos& fields);
// ClearRecBuf, then frees the buffer and nulls the reference.
void FreeRecBuf(uint8_t*& buf, const TKvMemFieldInfos& fields);
// Deep copy field by field: long texts and blob kinds get their own blocks,
// every other slot its Size bytes. The target must be a valid buffer.
void CopyRecBuf(const uint8_t* source, uint8_t* target, const TKvMemFieldInfos& fields);

// What a saved image stores for a slot: its map byte (0 for the empty value)
// and the bytes that follow the map (for texts and blobs 4 + their length).
uint8_t StoredMapByte(const void* slot, const TKvMemField& field);
int64_t StoredValueSize(const void* slot, const TKvMemField& field);
// The bytes a record buffer takes in a saved image: the map, then the
// stored values (capped at the largest 32-bit value).
int32_t CalcStoredSize(const uint8_t* data, const TKvMemFieldInfos& fields);
// Sets the record's StoredSize; nothing for an absent record.
void CalcRecSize(TKvMemRecord& record, const TKvMemFieldInfos& fields);

// An owned record buffer, freed with its blocks.
class TKvMemBuffer {
public:
  TKvMemBuffer(const TKvMemFieldInfos& fields, int32_t recordSize);
  ~TKvMemBuffer();
  TKvMemBuffer(const TKvMemBuffer&) = delete;
  TKvMemBuffer& operator=(const TKvMemBuffer&) = delete;

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  int32_t Size() const { return size_; }
  void* Slot(const TKvMemField& field) { return data_ + field.Offset; }
  const void* Slot(const TKvMemField& field) const { return data_ + field.Offset; }
  // Frees the blocks and zero-fills the buffer.
  void Clear();
  // Deep copy of another buffer of the same layout.
  void Assign(const TKvMemBuffer& source);

private:
  const TKvMemFieldInfos& fields_;
  int32_t size_;
  uint8_t* data_;
};

}  // namespace kv
