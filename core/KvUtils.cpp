/*
 * Small routines for lists, text, time, streams and Variants. Many simply forward to the codec or
 * stream calls, while the module lookup, the time rounding and the counted byte read do work of
 * their own. References travel in Variants as process-local handles, not as raw addresses. Values
 * saved one after another with SaveSS, SaveIS or SaveVS must be loaded in the same order, since
 * each load starts where the last one stopped.
 */
#include "core/KvUtils.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cmath>

#include "core/VariantCodec.h"
#include "core/WaitTimer.h"
#include "platform/app/Application.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"

namespace kv {

// ---------------------------------------------------------------- lists

void CopyList(const TList& source, TList& dest) {
  // Without this, copying a list onto itself would clear the items before they are read.
  if (&source == &dest) return;
  dest.Clear();
  dest.SetCapacity(source.Count());
  for (Pointer item : source.Items()) dest.Add(item);
}

std::unique_ptr<TList> ObjectListOf(std::initializer_list<TObject*> objects, bool owns) {
  std::unique_ptr<TList> list = owns ? std::make_unique<TObjectList>(true) : std::make_unique<TList>();
  list->SetCapacity(static_cast<int32_t>(objects.size()));
  for (TObject* obj : objects) list->Add(obj);
  return list;
}

int32_t AssignedCount(std::initializer_list<const void*> pointers) {
  int32_t n = 0;
  for (const void* p : pointers)
    if (p) ++n;
  return n;
}

// ---------------------------------------------------------------- text

bool IsIP(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

namespace {

std::string ProgramFileName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // gives "".
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The link map entry whose dlopen handle is `module`, found by asking for the
// handle of each loaded object, so that an unknown handle is never followed.
std::string LoadedObjectName(void* module) {
  // The handle of the program itself, whose link map heads the chain of loaded objects walked
  // below.
  void* self = dlopen(nullptr, RTLD_LAZY);
  if (!self) return "";
  if (module == self) {
    dlclose(self);
    return ProgramFileName();
  }
  link_map* map = nullptr;
  std::string name;
  if (dlinfo(self, RTLD_DI_LINKMAP, &map) == 0) {
    for (; map; map = map->l_next) {
      // The program's own entry has an empty name; it was already dealt with by the comparison
      // with self.
      if (!map->l_name || !*map->l_name) continue;
      // RTLD_NOLOAD gives a handle only if the object is already loaded, but still raises its
      // reference count, so each handle is closed again once compared.
      void* h = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
      if (!h) continue;
      bool match = h == module;
      dlclose(h);
      if (match) {
        name = map->l_name;
        break;
      }
    }
  }
  dlclose(self);
  return name;
}

}  // namespace

std::string ModuleName(void* module) {
  std::string name = module ? LoadedObjectName(module) : ProgramFileName();
  if (name.size() > 256) name.resize(256);
  return name;
}

std::string ParseFunction(std::string_view s, TStrings& args) {
  size_t open = s.find('(');
  size_t close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos) return Trim(s);
  // For "Add(a, b)" the brackets are at 3 and 8, so the four characters from 4 on, "a, b", are
  // taken. A ")" that comes before the "(" gives empty text.
  std::string_view inner = close > open ? s.substr(open + 1, close - open - 1) : std::string_view();
  args.SetCommaText(inner);
  return Trim(s.substr(0, open));
}

// ---------------------------------------------------------------- time

namespace {

int64_t RoundToInt64(double v) {
  double r = std::nearbyint(v);  // the default rounding mode: halves to even
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) throw EIntOverflow("Integer overflow");
  return static_cast<int64_t>(r);
}

}  // namespace

int64_t SecsInt(TDateTime t) { return RoundToInt64(t.Val * 86400); }
int64_t MinsInt(TDateTime t) { return RoundToInt64(t.Val * 1440); }
// Halves go to the even hour: 0.1875 days is 4.5 hours and gives 4, while 0.3125 days is 7.5 hours
// and gives 8.
int64_t HoursInt(TDateTime t) { return RoundToInt64(t.Val * 24); }

double TimeDiff(TDateTime t1, TDateTime t2, TkvTimeElement element) {
  // Negative when t1 is the earlier time; a value outside the enumeration returns this difference
  // in days.
  double days = t1.Val - t2.Val;
  switch (element) {
    case teMSec: return days * 3.6e6 * 24;
    case teSec: return days * 86400;
    case teMin: return days * 1440;
    case teHour: return days * 24;
  }
  return days;
}

bool IsMainThread() { return Application().IsMainThread(); }

void WaitTimeOut(int32_t ms) {
  if (ms > 0) WaitTime(ms, 1, nullptr);
}

void WaitTimeOutEx(int32_t ms) {
  if (ms > 0) WaitTimeEx(static_cast<uint32_t>(ms));
}

// ---------------------------------------------------------------- streams

void ReadVarbyteFromStream(TStream& stream, int32_t count, Variant& v) {
  if (count < 0 || count > stream.Remaining()) throw EReadError(SReadError);
  // A count of 0 gives the bounds 0..-1, an empty array rather than Null.
  Variant bytes = VarArrayCreate(0, count - 1, varByte);
  if (count > 0) stream.ReadBuffer(bytes.ArrayData(), count);
  // Assigned only after the read has succeeded, so a failed read leaves v unchanged.
  v = std::move(bytes);
}

void WriteVarbyteToStream(TStream& stream, const Variant& v) { VarAsStream(v, stream); }

void SaveSS(const std::string& s, TStream& stream) { StrToStream(s, stream); }
std::string LoadSS(TStream& stream) { return StrFromStream(stream); }
void SaveIS(int32_t i, TStream& stream) { stream.WriteInt32(i); }
int32_t LoadIS(TStream& stream) { return stream.ReadInt32(); }

std::string S2Str(TStream& stream) {
  // The caller's position is not restored: after a non-empty read the stream stands at its end.
  stream.SetPosition(0);
  int64_t size = stream.Size();
  if (size <= 0) return std::string();
  std::string s(static_cast<size_t>(size), '\0');
  stream.ReadBuffer(s.data(), size);
  return s;
}

void Str2S(const std::string& s, TStream& stream) {
  // No length is written, unlike SaveSS, so the reader has to know where the text ends.
  if (!s.empty()) stream.WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
}

void SaveVS(const Variant& v, TStream& stream) { SaveVariantToStream(v, stream); }
void LoadVS(Variant& v, TStream& stream) { LoadVariantFromStream(v, stream); }

// ---------------------------------------------------------------- Variants

Variant P2V(const void* p) { return PointerAsVar(p); }
void* V2P(const Variant& v) { return VarAsPointer(v); }
Variant o2v(TObject* obj) { return Variant(static_cast<int32_t>(HandleOf(obj))); }
// The cast checks no type, so the handle must have been made from a TObject pointer, as o2v does.
TObject* v2o(const Variant& v) { return static_cast<TObject*>(VarAsPointer(v)); }

Variant VArray(int32_t n) { return VarArrayCreate(0, n - 1, varVariant); }
// Both bounds are inclusive, hence the plus one: VArray(3) has bounds 0..2 and a length of 3.
int32_t VLen(const Variant& v) { return v.HighBound() - v.LowBound() + 1; }

Variant S2V(TStream& stream) { return StreamAsVar(stream); }
void V2S(const Variant& v, TStream& stream) { VarAsStream(v, stream); }
size_t V2B(const Variant& v, void* buffer, size_t capacity) { return VarAsBuffer(v, buffer, capacity); }
Variant B2V(const void* buffer, size_t size) { return BufferAsVar(buffer, size); }

}  // namespace kv
