/*
 * Encodes Variants as a type code followed by a payload, and decodes them again. Save and Load
 * switch on the code and recurse through the array element functions, with Load passing the
 * nesting depth along. Lengths read from a stream are compared with the bytes left before memory
 * is allocated for them. The last group of functions moves raw bytes and object handles in and out
 * of Variants without a type code.
 */
#include "core/VariantCodec.h"

#include <cstring>

#include "core/KvBase.h"
#include "core/KvGlobals.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"

namespace kv {
namespace {

void CheckAvailable(TStream& stream, uint64_t count) {
  if (count > static_cast<uint64_t>(stream.Remaining())) throw EReadError(SReadError);
}

void WriteWide(const std::u16string& s, TStream& stream) {
  // The prefix counts bytes, not characters: "ab" is written as 4, then two 16-bit units. ReadWide
  // therefore refuses an odd count.
  stream.WriteUInt32(static_cast<uint32_t>(s.size() * 2));
  for (char16_t c : s) stream.WriteUInt16(static_cast<uint16_t>(c));
}

std::u16string ReadWide(TStream& stream) {
  uint32_t bytes = stream.ReadUInt32();
  if (bytes % 2 != 0) throw EReadError(SReadError);
  CheckAvailable(stream, bytes);
  std::u16string s(bytes / 2, u'\0');
  for (char16_t& c : s) c = static_cast<char16_t>(stream.ReadUInt16());
  return s;
}

void Save(const Variant& v, TStream& stream);
void Load(Variant& v, TStream& stream, int depth);

void SaveArrayElements(const Variant& v, TStream& stream) {
  int32_t low = v.LowBound(), high = v.HighBound();
  stream.WriteInt32(low);
  stream.WriteInt32(high);
  for (int64_t i = low; i <= high; ++i) Save(v.GetElement(static_cast<int32_t>(i)), stream);
}

void LoadArrayElements(Variant& v, TStream& stream, int depth) {
  // The outermost array comes in at depth 0 and its elements at 1, so 32 nested arrays load and a
  // 33rd raises; this bounds the recursion.
  if (depth >= MaxVariantDepth) throw EReadError(SReadError);
  int32_t low = stream.ReadInt32();
  int32_t high = stream.ReadInt32();
  // Computed in 64 bits, as the bounds may span the whole int32 range. Bounds 0..9 give 10 and
  // need 40 bytes; 0..-1 give 0, an empty array; 5..3 give -1 and are refused.
  int64_t count = int64_t(high) - int64_t(low) + 1;
  // Every element takes at least its 4-byte code.
  if (count < 0) throw EReadError(SReadError);
  CheckAvailable(stream, static_cast<uint64_t>(count) * 4);
  Variant a = Variant::CreateArray(low, high, varVariant);
  for (int64_t i = low; i <= high; ++i) {
    Variant element;
    Load(element, stream, depth + 1);
    a.PutElement(static_cast<int32_t>(i), element);
  }
  // The array is built apart and moved only when complete, so an element that fails to load leaves
  // v as it was on entry.
  v = std::move(a);
}

void Save(const Variant& v, TStream& stream) {
  TVarType code = v.VType();
  // These kinds travel as Double and come back as Double; Load also accepts their own codes, with
  // the same 8-byte payload.
  if (code == varSingle || code == varDecimal) code = varDouble;
  if (code == varFMTBcd) {
    if (BCDAsCurrency) {
      Currency c;
      // Converted before anything is written, so a failure adds no bytes for this value.
      if (!BcdToCurr(v.AsBcd(), c)) throw Exception("Failed to serialize BCD");
      stream.WriteUInt32(varCurrency);
      stream.WriteInt64(c.Raw);
    } else {
      TBcd bcd = v.AsBcd();
      stream.WriteUInt32(varFMTBcd);
      stream.WriteBuffer(&bcd, sizeof bcd);
    }
    return;
  }
  stream.WriteUInt32(code);
  switch (code) {
    case varEmpty:
    case varNull: return;
    case varSmallint:
    // Widened with its sign to 16 bits: -5 becomes 0xFFFB, which Load turns back into -5 through
    // int16_t.
    case varShortInt: stream.WriteUInt16(static_cast<uint16_t>(static_cast<int16_t>(v.AsInteger()))); return;
    case varInteger: stream.WriteInt32(v.AsInteger()); return;
    case varDouble: stream.WriteDouble(v.AsDouble()); return;
    case varCurrency: stream.WriteInt64(v.AsCurrency().Raw); return;
    case varDate: stream.WriteDouble(v.AsDateTime().Val); return;
    case varOleStr:
    case varStrArg: WriteWide(v.WideRef(), stream); return;
    case varBoolean: stream.WriteUInt8(v.AsBoolean() ? 1 : 0); return;
    case varByte: stream.WriteUInt8(static_cast<uint8_t>(v.AsInteger())); return;
    case varWord:
    case varLongWord: stream.WriteUInt32(static_cast<uint32_t>(v.AsInt64())); return;
    // Travels as decimal text: -12 is a count of 3, then its three characters.
    case varInt64: StrToStream(IntToStr(v.AsInt64()), stream); return;
    case varString: StrToStream(v.StringRef(), stream); return;
    // Needs its own case, because the general array range below includes this code. The bytes go
    // out as one block without bounds, so the low bound is not kept.
    case varArray | varByte: SaveByteArrayToStream(v, stream); return;
    default: break;
  }
  // Each element is encoded with its own code, and Load rebuilds the whole as an array of
  // Variants. A bare varArray and codes from 0x3000 up reach the exception.
  if (code > varArray && code < 0x3000) {
    SaveArrayElements(v, stream);
    return;
  }
  throw KvException(Format("Invalid data format to save: $%.4X", unsigned(code)));
}

void Load(Variant& v, TStream& stream, int depth) {
  // Set first, and replaced only once a payload has been read in full, so a failed load leaves
  // Null.
  v = Variant::Null();
  uint32_t code = stream.ReadUInt32();
  switch (code) {
    case varEmpty:
    case varNull: return;
    case varSmallint:
    case varShortInt: v = static_cast<int16_t>(stream.ReadUInt16()); return;
    case varInteger: v = stream.ReadInt32(); return;
    case varSingle:
    case varDouble:
    case varDecimal: v = stream.ReadDouble(); return;
    case varCurrency: v = Currency::FromRaw(stream.ReadInt64()); return;
    case varDate: v = TDateTime(stream.ReadDouble()); return;
    case varOleStr:
    case varStrArg: v = ReadWide(stream); return;
    case varBoolean: v = stream.ReadUInt8() != 0; return;
    case varByte: v = stream.ReadUInt8(); return;
    case varWord:
    case varLongWord: v = stream.ReadUInt32(); return;
    case varInt64: {
      std::string text = StrFromStream(stream);
      v = text.empty() ? int64_t(0) : StrToInt64(text);
      return;
    }
    case varString: v = StrFromStream(stream); return;
    case varFMTBcd: {
      TBcd bcd;
      stream.ReadBuffer(&bcd, sizeof bcd);
      v = bcd;
      return;
    }
    case varArray | varByte: v = LoadByteArrayFromStream(stream); return;
    default: break;
  }
  if (code > varArray && code < 0x3000) {
    LoadArrayElements(v, stream, depth);
    return;
  }
  throw KvException(Format("Invalid data format to load: $%.4X", unsigned(code)));
}

}  // namespace

void StrToStream(const std::string& s, TStream& stream) {
  stream.WriteUInt32(static_cast<uint32_t>(s.size()));
  if (!s.empty()) stream.WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
}

std::string StrFromStream(TStream& stream) {
  uint32_t n = stream.ReadUInt32();
  if (n == 0) return {};
  CheckAvailable(stream, n);
  std::string s(n, '\0');
  stream.ReadBuffer(s.data(), n);
  return s;
}

// The direct writers and reader of packet values (core/PacketValue.h) give
// and take the same bytes as these for the codes they handle.
void SaveVariantToStream(const Variant& v, TStream& stream) { Save(v, stream); }

void LoadVariantFromStream(Variant& v, TStream& stream) { Load(v, stream, 0); }

void SaveVarArrayToStream(const Variant& v, TStream& stream) { SaveArrayElements(v, stream); }

void LoadVarArrayFromStream(Variant& v, TStream& stream) { LoadArrayElements(v, stream, 0); }

void SaveByteArrayToStream(const Variant& v, TStream& stream) {
  // The element count, so that an array whose low bound is not 0 never
  // writes bytes it does not have.
  uint32_t count = v.IsArray() ? static_cast<uint32_t>(v.ElementCount()) : 0;
  stream.WriteUInt32(count);
  if (count) stream.WriteBuffer(v.ArrayData(), count);
}

Variant LoadByteArrayFromStream(TStream& stream) {
  uint32_t count = stream.ReadUInt32();
  // An empty byte array therefore comes back as Null, not as an array.
  if (count == 0) return Variant::Null();
  CheckAvailable(stream, count);
  std::vector<uint8_t> bytes(count);
  stream.ReadBuffer(bytes.data(), count);
  return Variant::ByteArray(std::move(bytes));
}

namespace {

void CheckByteArray(const Variant& v) {
  if (!v.IsByteArray()) throw EInvalidCast("Invalid variant type conversion");
}

}  // namespace

// Writes no count, unlike SaveByteArrayToStream, so the reader must know the length by other
// means.
void VarAsStream(const Variant& v, TStream& stream) {
  if (v.IsClear()) return;
  CheckByteArray(v);
  int32_t count = v.ElementCount();
  if (count > 0) stream.WriteBuffer(v.ArrayData(), count);
}

Variant StreamAsVar(TStream& stream) {
  // The whole stream is taken wherever it stood before, and it is left at its end.
  stream.SetPosition(0);
  int64_t size = stream.Size();
  if (size <= 0) return Variant::Null();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  stream.ReadBuffer(bytes.data(), size);
  return Variant::ByteArray(std::move(bytes));
}

size_t VarAsBuffer(const Variant& v, void* buffer, size_t capacity) {
  if (v.IsClear()) return 0;
  CheckByteArray(v);
  int32_t count = v.ElementCount();
  if (count <= 0) return 0;
  // Tested before the copy: 10 bytes for a capacity of 8 raise and leave the block untouched.
  if (static_cast<size_t>(count) > capacity) throw EReadError(SReadError);
  std::memcpy(buffer, v.ArrayData(), static_cast<size_t>(count));
  return static_cast<size_t>(count);
}

std::vector<uint8_t> VarAsBytes(const Variant& v) {
  if (v.IsClear()) return {};
  CheckByteArray(v);
  if (v.ElementCount() <= 0) return {};
  const uint8_t* p = v.ArrayData();
  return std::vector<uint8_t>(p, p + v.ElementCount());
}

Variant BufferAsVar(const void* buffer, size_t size) { return Variant::ByteArray(buffer, size); }

void* VarAsPointer(const Variant& v) {
  if (v.IsClear()) return nullptr;
  // Undoes the cast in PointerAsVar: a handle of 0x80000001 is carried as -2147483647 and becomes
  // the same 32 bits again.
  return PointerOf(static_cast<uint32_t>(v.AsInteger()));
}

Variant PointerAsVar(const void* p) { return Variant(static_cast<int32_t>(HandleOf(p))); }

Variant VarNew(int32_t low, int32_t high) { return Variant::CreateArray(low, high, varVariant); }

}  // namespace kv
