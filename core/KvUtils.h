#pragma once
// Short helpers shared across the library: memory search and global memory
// shorthands, stream and Variant shorthands, small time and text routines.
// The library's short class names (TMemStream, THeadStream, TSubStream, ...)
// live in the headers of their classes.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/BufUtils.h"
#include "core/GlobalMemory.h"  // gGetmem, gFreemem
#include "core/VarRec.h"        // ArrayConst2Var
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Lists.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TStrings;

// ---- memory search (BufUtils under shorter names)
inline void* PtrOffset(void* p, int64_t offset) { return BufUtilPtrOffset(p, offset); }
inline const void* PtrOffset(const void* p, int64_t offset) { return BufUtilPtrOffset(p, offset); }
inline uint8_t ByteOffset(const void* p, int64_t offset) { return BufUtilByteOffset(p, offset); }
inline int32_t BufPos(const void* pattern, int32_t patLen, const void* buf, int32_t bufLen, int32_t start) {
  return BufUtilPos(pattern, patLen, buf, bufLen, start);
}
inline int32_t BufStrPos(std::string_view s, const void* buf, int32_t bufLen, int32_t start) {
  return BufUtilStrPos(s, buf, bufLen, start);
}

// ---- small records and lists
struct TBufParam {
  bool Flag = false;
  void* P1 = nullptr;
  void* P2 = nullptr;
  int32_t Size = 0;
};
inline TBufParam BufParam(void* p1, void* p2, int32_t size, bool flag) { return TBufParam{flag, p1, p2, size}; }

// Dest's items become a copy of source's items (dest is cleared first, so an
// owning object list frees what it held).
void CopyList(const TList& source, TList& dest);
// A new list of the objects in order: an owning TObjectList when owns is set,
// otherwise a plain TList.
std::unique_ptr<TList> ObjectListOf(std::initializer_list<TObject*> objects, bool owns);
// The number of entries that are not nullptr.
int32_t AssignedCount(std::initializer_list<const void*> pointers);

// ---- text
// True when every character is a digit or a dot (also for "").
bool IsIP(std::string_view s);
// The file name of a loaded module (a handle of dlopen), or of the program
// for nullptr; "" when the handle is unknown. At most 256 characters.
std::string ModuleName(void* module);
// Splits a call text "Name(arg, arg)": the result is the trimmed text before
// the first "(", and args receive the text between it and the last ")" as
// comma text. Without both brackets the result is s trimmed and args are
// left alone.
std::string ParseFunction(std::string_view s, TStrings& args);

// ---- time
enum TkvTimeElement { teMSec, teSec, teMin, teHour };
// t (days) in whole seconds, minutes or hours, rounded half to even;
// EIntOverflow when it does not fit 64 bits.
int64_t SecsInt(TDateTime t);
int64_t MinsInt(TDateTime t);
int64_t HoursInt(TDateTime t);
// t1 - t2 in the unit asked for.
double TimeDiff(TDateTime t1, TDateTime t2, TkvTimeElement element);
// The calling thread is the program's main thread.
bool IsMainThread();
// Pumping waits: nothing for ms <= 0, otherwise WaitTime(ms, 1, nullptr) and
// WaitTimeEx(ms) of WaitTimer.h.
void WaitTimeOut(int32_t ms);
void WaitTimeOutEx(int32_t ms);

// ---- stream shorthands
// v becomes a byte array 0..count-1 of the next count bytes; EReadError when
// count is negative or passes the bytes left (checked before allocating).
void ReadVarbyteFromStream(TStream& stream, int32_t count, Variant& v);
// Writes the bytes of a byte array at the stream's position (nothing for
// Empty or Null); EInvalidCast for any other value.
void WriteVarbyteToStream(TStream& stream, const Variant& v);
// Length-prefixed string and 4-byte integer.
void SaveSS(const std::string& s, TStream& stream);
std::string LoadSS(TStream& stream);
void SaveIS(int32_t i, TStream& stream);
int32_t LoadIS(TStream& stream);
// The whole stream (rewound) as bytes; the bytes of s at the stream's position.
std::string S2Str(TStream& stream);
void Str2S(const std::string& s, TStream& stream);
// The Variant value encoding.
void SaveVS(const Variant& v, TStream& stream);
void LoadVS(Variant& v, TStream& stream);

// ---- Variant shorthands
// References carried as Integer Variants: process-local handles, so that an
// unknown (or freed object's) handle gives nullptr.
Variant P2V(const void* p);
void* V2P(const Variant& v);
Variant o2v(TObject* obj);
TObject* v2o(const Variant& v);
inline Variant VNull() { return Variant::Null(); }
// An array of n Variants, bounds 0..n-1.
Variant VArray(int32_t n);
// High minus low bound plus one of an array; EVariantError for a non-array.
int32_t VLen(const Variant& v);
// StreamAsVar, VarAsStream, VarAsBuffer (into a block of `capacity` bytes;
// EReadError when the bytes do not fit), BufferAsVar.
Variant S2V(TStream& stream);
void V2S(const Variant& v, TStream& stream);
size_t V2B(const Variant& v, void* buffer, size_t capacity);
Variant B2V(const void* buffer, size_t size);
inline Variant iif(bool cond, const Variant& a, const Variant& b) { return cond ? a : b; }
inline void* iifp(bool cond, void* p1, void* p2) { return cond ? p1 : p2; }

}  // namespace kv
