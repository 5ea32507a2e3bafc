/*
 * Converts lists of mixed-kind entries to Variant arrays and back. Going out, both ArrayConst2Var
 * forms meet in EntryToVar, which reads the field that VType selects. Coming back,
 * ArrayVariantToVarRec wraps each value as a vtVariant entry, so the original kinds are not
 * restored.
 */
#include "core/VarRec.h"

#include <algorithm>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"
#include "core/VariantCodec.h"

namespace kv {

TVarRec TVarRec::ShortString(std::string s) {
  if (s.size() > 255) s.resize(255);
  TVarRec r(std::move(s));
  // The string constructor has tagged the entry vtAnsiString; both kinds keep their text in
  // VString, so only the tag changes.
  r.VType = vtString;
  return r;
}

TVarRec TVarRec::Class(const void* classRef) {
  TVarRec r(classRef);
  // Left as vtPointer, the entry would be converted by EntryToVar instead of raising.
  r.VType = vtClass;
  return r;
}

TVarRec TVarRec::Interface(const void* intf) {
  TVarRec r(intf);
  r.VType = vtInterface;
  return r;
}

namespace {

Variant EntryToVar(const TVarRec& e) {
  switch (e.VType) {
    case vtInteger: return Variant(e.VInteger);
    case vtBoolean: return Variant(e.VBoolean);
    case vtChar: return Variant(std::string(1, e.VChar));
    case vtExtended: return Variant(static_cast<double>(e.VExtended));
    case vtString:
    case vtAnsiString: return Variant(e.VString);
    case vtPointer: return PointerAsVar(e.VPointer);
    case vtObject: return Variant(static_cast<int32_t>(HandleOf(e.VObject)));
    case vtPChar: return Variant(std::string(e.VPChar ? e.VPChar : ""));
    case vtCurrency: return Variant(e.VCurrency);
    case vtVariant: return e.VVariant;
    case vtWideString: return Variant(e.VWideString);
    default: throw Exception("Invalid array type to be changed");
  }
}

}  // namespace

Variant ArrayConst2Var(std::span<const TVarRec> args) {
  // An empty list gives bounds 0..-1, an array without elements.
  Variant result = VarArrayCreate(0, static_cast<int32_t>(args.size()) - 1, varVariant);
  for (size_t i = 0; i < args.size(); ++i) result.PutElement(static_cast<int32_t>(i), EntryToVar(args[i]));
  return result;
}

Variant ArrayConst2Var(std::initializer_list<TVarRec> args) {
  return ArrayConst2Var(std::span<const TVarRec>(args.begin(), args.size()));
}

void ArrayVariantToVarRec(const Variant& v, std::vector<TVarRec>& result) {
  result.clear();
  if (!v.IsArray()) {
    result.emplace_back(v);
    return;
  }
  // Widened: an array may end at the top of the int32 range.
  int64_t low = v.LowBound(), high = v.HighBound();
  // Bounds 3..5 reserve 5 - 3 + 1 = 3 entries, which land at 0..2.
  result.reserve(size_t(std::max<int64_t>(0, high - low + 1)));
  for (int64_t i = low; i <= high; ++i) result.emplace_back(v.GetElement(static_cast<int32_t>(i)));
}

void ClearVarRec(std::span<TVarRec> args, int32_t high) {
  // With 4 entries, high 9 is clipped to 3; a negative high or an empty span clears nothing.
  int64_t last = std::min<int64_t>(high, int64_t(args.size()) - 1);
  for (int64_t i = 0; i <= last; ++i) args[size_t(i)] = TVarRec();
}

}  // namespace kv
