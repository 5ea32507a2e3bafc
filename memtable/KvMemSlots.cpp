/*
 * Manages the field slots of record buffers. Plain values and short strings lie in the slot
 * itself, while a long string or blob slot holds a pointer to a block it owns, with a length
 * beside it for blobs. Copies therefore duplicate blocks, and blocks are released through KillBuf,
 * which leaves paged ones to their pages. Zero bytes mean empty throughout, so a newly allocated
 * buffer is a valid empty record. The last functions work out the stored size of a record from the
 * same slots.
 */
#include "memtable/KvMemSlots.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "memtable/KvMemPages.h"

namespace kv {

// Never returns null: failure throws, and size 0 still yields a block. The zero fill also supplies
// the end byte that the text copies below rely on.
char* AllocSlotBlock(size_t size) {
  // 16-byte aligned, which tells heap blocks from paged ones (KvMemPages.h).
  size = std::max<size_t>(size, 1);
  void* p = nullptr;
  if (::posix_memalign(&p, 16, size) != 0) throw std::bad_alloc();
  std::memset(p, 0, size);
  return static_cast<char*>(p);
}

void FreeSlotBlock(void* block) {
  if (!IsPagedBlock(block)) std::free(block);
}

std::string_view SlotShortStr(const void* slot, const TKvMemField& field) {
  const char* p = static_cast<const char*>(slot);
  return std::string_view(p, strnlen(p, field.Length));
}

void SetSlotShortStr(void* slot, const TKvMemField& field, std::string_view text) {
  // With Size 0 the subtraction below would wrap to a huge limit.
  if (field.Size == 0) return;
  // The text may be the slot's own: move it first, then zero the rest.
  const size_t n = std::min<size_t>({text.size(), field.Length, field.Size - 1u});
  if (n > 0) std::memmove(slot, text.data(), n);
  std::memset(static_cast<char*>(slot) + n, 0, field.Size - n);
}

// The text ends at the first zero byte, unlike a blob, whose length comes from the slot and may
// span zeros.
std::string_view SlotLongStr(const void* slot) {
  const char* p = SlotBlock(slot);
  return p ? std::string_view(p) : std::string_view();
}

std::string_view SlotBlobBytes(const void* slot) {
  const char* p = SlotBlock(slot);
  const int32_t n = SlotBlobLength(slot);
  return p && n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

void SetSlotBlobBytes(void* slot, std::string_view bytes) {
  // The bytes may lie in the slot's own block: copy them before it is freed.
  const size_t n = std::min<size_t>(bytes.size(), std::numeric_limits<int32_t>::max());
  char* block = nullptr;
  if (n > 0) {
    block = AllocSlotBlock(n + 1);
    std::memcpy(block, bytes.data(), n);
  }
  // The old block goes only after the new one is filled, so a failed allocation leaves the slot
  // unchanged.
  KillBuf(slot);
  SetSlotBlock(slot, block);
  SetSlotBlobLength(slot, static_cast<int32_t>(n));
}

// Resets the pointer, so a second call does nothing, but not a blob's length; SlotBlobBytes reads
// a null block as empty whatever the length says.
void KillBuf(void* slot) {
  if (char* p = SlotBlock(slot)) {
    FreeSlotBlock(p);
    SetSlotBlock(slot, nullptr);
  }
}

void CopyLongString(const void* source, void* target) {
  if (source == target) return;
  const std::string_view text = SlotLongStr(source);
  char* copy = nullptr;
  if (!text.empty()) {
    copy = AllocSlotBlock(text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
  }
  KillBuf(target);
  SetSlotBlock(target, copy);
}

void CopyBlobField(const void* source, void* target) {
  if (source == target) return;
  // The copy carries one zero byte beyond the length, so a memo block read
  // as text always ends inside its block.
  SetSlotBlobBytes(target, SlotBlobBytes(source));
}

bool IsBufEmpty(const void* buf, int64_t count) {
  const auto* p = static_cast<const uint8_t*>(buf);
  for (int64_t i = 0; i < count; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The zero fill makes every block pointer null, so the buffer can be a copy target or be freed at
// once.
uint8_t* AllocRecBuf(int32_t recordSize) {
  return reinterpret_cast<uint8_t*>(AllocSlotBlock(static_cast<size_t>(std::max(recordSize, 0))));
}

void ClearRecBuf(uint8_t* buf, const TKvMemFieldInfos& fields) {
  if (buf == nullptr) return;
  for (const auto& f : fields)
    if (IsPointerType(f->FieldType)) KillBuf(buf + f->Offset);
}

void FreeRecBuf(uint8_t*& buf, const TKvMemFieldInfos& fields) {
  if (buf == nullptr) return;
  // The block pointers lie inside buf, so they must be followed before buf itself is freed.
  ClearRecBuf(buf, fields);
  FreeSlotBlock(buf);
  buf = nullptr;
}

// The target must be a valid record, zeroed or filled, because its old blocks are freed. Copying
// pointers with memcpy would leave two records owning one block.
void CopyRecBuf(const uint8_t* source, uint8_t* target, const TKvMemFieldInfos& fields) {
  if (source == target) return;
  for (const auto& f : fields) {
    const uint8_t* s = source + f->Offset;
    uint8_t* t = target + f->Offset;
    if (f->FieldType == vftString) CopyLongString(s, t);
    else if (IsBlobType(f->FieldType)) CopyBlobField(s, t);
    else std::memcpy(t, s, f->Size);
  }
}

// Gives 0 for an empty value, else the bytes it takes; for long strings and blobs that is only the
// length prefix. A stored number 0 cannot be told from an empty one.
uint8_t StoredMapByte(const void* slot, const TKvMemField& field) {
  switch (field.FieldType) {
    case vftSmallInt:
    case vftBoolean:
    case vftInteger:
    case vftDate:
    case vftTime:
    case vftAutoInc:
    case vftLargeInt: return IsBufEmpty(slot, field.Size) ? 0 : static_cast<uint8_t>(field.Size);
    case vftDouble:
    case vftCurrency:
    // Compared as a number, so -0.0 counts as empty although its bytes are not all zero.
    case vftDateTime: return SlotGet<double>(slot) == 0.0 ? 0 : SIZEDOUB;
    case vftSmallStr: return static_cast<uint8_t>(SlotShortStr(slot, field).size());
    case vftString: return SlotLongStr(slot).empty() ? 0 : SIZEINT;
    case vftBlob:
    case vftMemo:
    case vftFmtMemo:
    case vftGraphic: return SlotBlobBytes(slot).empty() ? 0 : SIZEINT;
    case vftUnknown: break;
  }
  return 0;
}

int64_t StoredValueSize(const void* slot, const TKvMemField& field) {
  const uint8_t m = StoredMapByte(slot, field);
  if (m == 0) return 0;
  // The text abc takes SIZEINT + 3 bytes.
  if (field.FieldType == vftString) return SIZEINT + static_cast<int64_t>(SlotLongStr(slot).size());
  if (IsBlobType(field.FieldType)) return SIZEINT + static_cast<int64_t>(SlotBlobBytes(slot).size());
  return m;
}

int32_t CalcStoredSize(const uint8_t* data, const TKvMemFieldInfos& fields) {
  // Starts with one map byte per field, so a record of three empty fields has size 3. The sum runs
  // in 64 bits and is capped at the int32_t maximum.
  int64_t total = static_cast<int64_t>(fields.size());
  for (const auto& f : fields) total += StoredValueSize(data + f->Offset, *f);
  return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

void CalcRecSize(TKvMemRecord& record, const TKvMemFieldInfos& fields) {
  // Such a record keeps the StoredSize it had.
  if (record.Status == vusAbsent || record.Data == nullptr) return;
  record.StoredSize = CalcStoredSize(record.Data, fields);
}

TKvMemBuffer::TKvMemBuffer(const TKvMemFieldInfos& fields, int32_t recordSize)
    : fields_(fields), size_(std::max(recordSize, 0)), data_(AllocRecBuf(recordSize)) {}

TKvMemBuffer::~TKvMemBuffer() { FreeRecBuf(data_, fields_); }

void TKvMemBuffer::Clear() {
  // Blocks are freed before the zeroing, which would otherwise lose their pointers. The zeroing
  // then resets plain values and the blob lengths that KillBuf leaves.
  ClearRecBuf(data_, fields_);
  std::memset(data_, 0, static_cast<size_t>(size_));
}

// Both buffers must share one field layout, since this buffer's offsets are applied to the source
// too.
void TKvMemBuffer::Assign(const TKvMemBuffer& source) { CopyRecBuf(source.data_, data_, fields_); }

}  // namespace kv
