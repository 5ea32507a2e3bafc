/*
 * Converts values into the typed bytes of a record slot and back to text. Texts take the lenient
 * path of AssignBufFromStr, which cuts long texts and leaves the empty value when a conversion
 * fails. Array elements and Variants take the strict path: they first become a neutral Value, then
 * AssignValue empties the slot and StoreValue either stores an exact fit or refuses. SlotText is
 * the way back and reads the same layouts. Slots of pointer types own a heap block, so each path
 * must release the old block when it overwrites the slot.
 */
#include "memtable/KvMemCodec.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemSlots.h"
#include "memtable/KvMemUnicod.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

// A date-time slot holds day number times this constant plus the milliseconds of the day;
// PutDateTime and SlotText must agree on it.
constexpr double kMSecsPerDay = 86400000.0;

// Frees the old block and zero-fills the slot.
void ResetSlot(void* slot, const TKvMemField& field) {
  // The block has to go first, because the memset erases the slot's pointer to it.
  if (IsPointerType(field.FieldType)) KillBuf(slot);
  std::memset(slot, 0, field.Size);
}

// Doubles as the test for an integer type: on false, lo and hi stay unset and must not be read.
bool IntegerRange(TKvMemFieldType type, int64_t& lo, int64_t& hi) {
  switch (type) {
    case vftSmallInt:
      lo = std::numeric_limits<int16_t>::min();
      hi = std::numeric_limits<int16_t>::max();
      return true;
    case vftInteger:
    case vftAutoInc:
      lo = std::numeric_limits<int32_t>::min();
      hi = std::numeric_limits<int32_t>::max();
      return true;
    case vftLargeInt:
      lo = std::numeric_limits<int64_t>::min();
      hi = std::numeric_limits<int64_t>::max();
      return true;
    default: return false;
  }
}

// Stores an integer into an integer slot of a wide enough type.
void PutInteger(void* slot, TKvMemFieldType type, int64_t v) {
  // Callers check v against IntegerRange first, since these casts would otherwise cut it silently.
  // The last branch serves both vftInteger and vftAutoInc.
  if (type == vftSmallInt) SlotSet<int16_t>(slot, static_cast<int16_t>(v));
  else if (type == vftLargeInt) SlotSet<int64_t>(slot, v);
  else SlotSet<int32_t>(slot, static_cast<int32_t>(v));
}

// Turns the conversion exception into false; out is then untouched, so callers may read it only
// after true.
bool TryStr32(std::string_view text, int32_t& out) {
  try {
    out = StrToInt(text);
    return true;
  } catch (const EConvertError&) { return false; }
}

template <class Conv>
bool TryDateText(std::string_view text, Conv conv, TDateTime& out) {
  try {
    out = conv(text);
    return true;
  } catch (const EConvertError&) { return false; }
}

bool IsTrueWord(const std::string& upper) {
  // "\xC4\xC0" is "참" (true) in CP949.
  return upper == "TRUE" || upper == "YES" || upper == "T" || upper == "1" || upper == Cp949ToAnsi("\xC4\xC0");
}

// Stores a date-time value into a date, time or date-time slot.
bool PutDateTime(void* slot, TKvMemFieldType type, TDateTime value) {
  int32_t day = 0, msec = 0;
  if (!DateTimeToSlotParts(value, day, msec)) return false;
  // Day 2 with 1000 ms is stored as 2 in a date slot, 1000 in a time slot and 172801000 in a
  // date-time slot. Nothing is written when the value has no valid parts.
  if (type == vftDate) SlotSet<int32_t>(slot, day);
  else if (type == vftTime) SlotSet<int32_t>(slot, msec);
  else SlotSet<double>(slot, day * kMSecsPerDay + msec);
  return true;
}

bool IsTextType(TKvMemFieldType t) { return t == vftSmallStr || t == vftString || t == vftMemo || t == vftFmtMemo; }

// A value taken from an element or a Variant, before it meets the slot.
struct Value {
  // kind tells which member below is meaningful; Date shares d with Float. None means store the
  // empty value and succeed, while Refused makes the whole assignment fail.
  enum Kind { None, Int, Float, Curr, Bool, Text, Date, Refused } kind = None;
  int64_t i = 0;
  double d = 0;
  Currency c;
  bool b = false;
  std::string s;
};

bool StoreText(void* slot, const std::string& text, const TKvMemField& field) {
  // AssignBufFromStr would cut a long text without notice, so the strict path refuses it here.
  // Memos are exempt because their Length is 0 and would reject every non-empty text.
  if ((field.FieldType == vftSmallStr || field.FieldType == vftString) && text.size() > field.Length) return false;
  AssignBufFromStr(slot, text, field);
  return true;
}

bool StoreTextAsType(void* slot, const std::string& text, const TKvMemField& field) {
  const TKvMemFieldType t = field.FieldType;
  int64_t lo, hi;
  if (IntegerRange(t, lo, hi)) {
    int64_t v;
    // The text is read as 64 bits and then held to the type's range: "40000" for a small integer
    // is refused here, while AssignBufFromStr keeps its low 16 bits.
    if (!TryStrToInt64(text, v) || v < lo || v > hi) return false;
    PutInteger(slot, t, v);
    return true;
  }
  switch (t) {
    case vftBoolean: {
      const std::string u = UpperCase(text);
      if (IsTrueWord(u)) {
        SlotSet<int16_t>(slot, -1);
        return true;
      }
      // AssignValue has already zeroed the slot, so the false words need no write. Other words are
      // refused rather than taken as false.
      return u == "FALSE" || u == "NO" || u == "F" || u == "0";
    }
    case vftDouble:
    case vftCurrency: {
      double d;
      if (!TryStrToFloat(text, d)) return false;
      SlotSet<double>(slot, d);
      return true;
    }
    case vftDate:
    case vftTime:
    case vftDateTime: {
      TDateTime dt;
      const bool ok = t == vftDate   ? TryDateText(text, StrToDate, dt)
                      : t == vftTime ? TryDateText(text, StrToTime, dt)
                                     : TryDateText(text, StrToDateTime, dt);
      return ok && PutDateTime(slot, t, dt);
    }
    default: return IsTextType(t) && StoreText(slot, text, field);
  }
}

bool StoreValue(void* slot, const Value& v, const TKvMemField& field) {
  const TKvMemFieldType t = field.FieldType;
  switch (v.kind) {
    // The slot was emptied by AssignValue, so None and an empty text succeed without writing,
    // whatever the field type.
    case Value::None: return true;
    case Value::Refused: return false;
    case Value::Text: return v.s.empty() || StoreTextAsType(slot, v.s, field);
    default: break;
  }
  // For text fields the value's text form must fit as well: the integer 12345 is refused by a
  // short text of Length 4.
  if (IsTextType(t)) {
    switch (v.kind) {
      case Value::Int: return StoreText(slot, IntToStr(v.i), field);
      case Value::Float: return StoreText(slot, FloatToStr(v.d), field);
      case Value::Curr: return StoreText(slot, v.c.ToString(), field);
      case Value::Bool: return StoreText(slot, v.b ? "True" : "False", field);
      case Value::Date: return StoreText(slot, DateTimeToStr(TDateTime(v.d)), field);
      default: return false;
    }
  }
  int64_t lo, hi;
  if (IntegerRange(t, lo, hi)) {
    int64_t n;
    switch (v.kind) {
      case Value::Int: n = v.i; break;
      // True becomes -1, the same value that a Boolean slot holds for true.
      case Value::Bool: n = v.b ? -1 : 0; break;
      // 2.5 is refused and 2.0 gives 2. The upper test uses >= because 2 to the power 63 is one
      // past the largest 64-bit integer, while the lower bound itself fits.
      case Value::Float:
        // Only whole numbers inside the 64-bit range convert.
        if (!std::isfinite(v.d) || std::trunc(v.d) != v.d || v.d < -9223372036854775808.0 ||
            v.d >= 9223372036854775808.0)
          return false;
        n = static_cast<int64_t>(v.d);
        break;
      case Value::Curr:
        // Raw counts ten-thousandths: 12.5 is 125000 and leaves remainder 5000, so it is refused;
        // 12 is 120000 and gives 12.
        if (v.c.Raw % 10000 != 0) return false;
        n = v.c.Raw / 10000;
        break;
      default: return false;
    }
    if (n < lo || n > hi) return false;
    PutInteger(slot, t, n);
    return true;
  }
  switch (t) {
    case vftBoolean: {
      bool on;
      switch (v.kind) {
        case Value::Bool: on = v.b; break;
        case Value::Int: on = v.i != 0; break;
        case Value::Float: on = v.d != 0; break;
        case Value::Curr: on = v.c.Raw != 0; break;
        default: return false;
      }
      SlotSet<int16_t>(slot, on ? -1 : 0);
      return true;
    }
    case vftDouble:
    case vftCurrency: {
      double d;
      switch (v.kind) {
        case Value::Int: d = static_cast<double>(v.i); break;
        case Value::Float: d = v.d; break;
        case Value::Curr: d = v.c.ToDouble(); break;
        case Value::Bool: d = v.b ? -1.0 : 0.0; break;
        default: return false;
      }
      SlotSet<double>(slot, d);
      return true;
    }
    case vftDate:
    case vftTime:
    case vftDateTime: {
      // Numbers count as days with the time of day as fraction, so 1.5 is noon of day 1. Booleans
      // are refused.
      double d;
      switch (v.kind) {
        case Value::Int: d = static_cast<double>(v.i); break;
        case Value::Float:
        case Value::Date: d = v.d; break;
        case Value::Curr: d = v.c.ToDouble(); break;
        default: return false;
      }
      return PutDateTime(slot, t, TDateTime(d));
    }
    default: return false;  // unknown, blob and graphic slots take no value
  }
}

// A wide text becomes a text of the process code page, or is refused when
// that code page lacks one of its characters.
Value FromWide(std::u16string_view w) {
  Value v;
  char32_t missing = 0;
  v.kind = TryWideToAnsi(w, v.s, missing) ? Value::Text : Value::Refused;
  return v;
}

Value FromVariant(const Variant& x) {
  Value v;
  // A Variant whose reading throws becomes Refused, so the caller gets false instead of an
  // exception.
  try {
    switch (x.VType()) {
      case varEmpty:
      // kind stays None, which later stores the empty value and reports success.
      case varNull: break;
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
      case varLongWord:
      case varInt64:
        v.kind = Value::Int;
        v.i = x.AsInt64();
        break;
      // These kinds all pass through a double and may lose digits; varCurrency has its own case
      // below and keeps its exact value.
      case varSingle:
      case varDouble:
      case varDecimal:
      case varFMTBcd:
        v.kind = Value::Float;
        v.d = x.AsDouble();
        break;
      case varCurrency:
        v.kind = Value::Curr;
        v.c = x.AsCurrency();
        break;
      case varDate:
        v.kind = Value::Date;
        v.d = x.AsDateTime().Val;
        break;
      case varBoolean:
        v.kind = Value::Bool;
        v.b = x.AsBoolean();
        break;
      case varString:
        v.kind = Value::Text;
        v.s = x.StringRef();
        break;
      case varOleStr:
      case varStrArg: return FromWide(x.WideRef());
      default: v.kind = Value::Refused; break;
    }
  } catch (const Exception&) { v.kind = Value::Refused; }
  return v;
}

Value FromVarRec(const TVarRec& e) {
  Value v;
  switch (e.VType) {
    case vtInteger:
      v.kind = Value::Int;
      v.i = e.VInteger;
      break;
    case vtInt64:
      v.kind = Value::Int;
      v.i = e.VInt64;
      break;
    case vtBoolean:
      v.kind = Value::Bool;
      v.b = e.VBoolean;
      break;
    case vtExtended:
      // A finite value beyond the double range does not convert.
      if (std::isfinite(e.VExtended) && std::fabs(e.VExtended) > static_cast<Extended>(DBL_MAX)) {
        v.kind = Value::Refused;
      } else {
        // Infinities and NaN also arrive here. Floating-point slots take them, while StoreValue
        // refuses them for integer types.
        v.kind = Value::Float;
        v.d = static_cast<double>(e.VExtended);
      }
      break;
    case vtCurrency:
      v.kind = Value::Curr;
      v.c = e.VCurrency;
      break;
    case vtChar:
      v.kind = Value::Text;
      v.s.assign(1, e.VChar);
      break;
    case vtString:
    case vtAnsiString:
      v.kind = Value::Text;
      v.s = e.VString;
      break;
    case vtPChar:
      v.kind = Value::Text;
      // A null pointer leaves an empty text, which counts as the empty value and not as a failure.
      if (e.VPChar) v.s = e.VPChar;
      break;
    case vtWideChar: return FromWide(std::u16string_view(&e.VWideChar, 1));
    case vtPWideChar: return FromWide(e.VPWideChar ? std::u16string_view(e.VPWideChar) : std::u16string_view());
    case vtWideString: return FromWide(e.VWideString);
    case vtVariant: return FromVariant(e.VVariant);
    default:  // pointers, objects, classes, interfaces
      v.kind = Value::Refused;
      break;
  }
  return v;
}

bool AssignValue(void* slot, const Value& v, const TKvMemField& field) {
  // v already owns a copy of any text, so freeing the old block cannot destroy the source even
  // when the value came from this slot.
  ResetSlot(slot, field);
  if (StoreValue(slot, v, field)) return true;
  // A refused value must leave the slot empty, whatever StoreValue did before it gave up.
  ResetSlot(slot, field);
  return false;
}

}  // namespace

bool DateTimeToSlotParts(TDateTime value, int32_t& day, int32_t& msec) {
  try {
    const TTimeStamp ts = DateTimeToTimeStamp(value);
    // Day numbers start at 1, which keeps 0 free as the mark of an empty date. day and msec are
    // left alone on false.
    if (ts.Date <= 0) return false;
    day = ts.Date;
    msec = ts.Time;
    return true;
  } catch (const EConvertError&) { return false; }
}

void AssignBufFromStr(void* slot, std::string_view text, const TKvMemField& field) {
  // The text may be the slot's current value: a text inside the slot is
  // copied before the slot is zeroed, and the old block is freed only once
  // the new value is stored.
  std::string own;
  const char* s = static_cast<const char*>(slot);
  // std::less gives a defined order even for unrelated pointers, which a plain < does not promise.
  // A text in the slot's heap block lies outside this range and relies on the delayed free
  // instead.
  if (!text.empty() && std::less_equal<>()(s, text.data()) && std::less<>()(text.data(), s + field.Size)) {
    own.assign(text);
    text = own;
  }
  // The old pointer is captured now, before the memset below erases it from the slot.
  TScopeExit freeOld([old = IsPointerType(field.FieldType) ? SlotBlock(slot) : nullptr] { FreeSlotBlock(old); });
  std::memset(slot, 0, field.Size);
  if (text.empty()) return;
  const TKvMemFieldType t = field.FieldType;
  switch (t) {
    case vftSmallInt: {
      int32_t v;
      // "40000" is stored as -25536. A text beyond 32 bits fails to convert and leaves 0.
      if (TryStr32(text, v)) SlotSet<int16_t>(slot, static_cast<int16_t>(v));  // the low 16 bits
      break;
    }
    case vftInteger:
    case vftAutoInc: {
      int32_t v;
      if (TryStr32(text, v)) SlotSet<int32_t>(slot, v);
      break;
    }
    case vftLargeInt: {
      int64_t v;
      if (TryStrToInt64(text, v)) SlotSet<int64_t>(slot, v);
      break;
    }
    case vftBoolean: SlotSet<int16_t>(slot, IsTrueWord(UpperCase(text)) ? -1 : 0); break;
    case vftDouble:
    case vftCurrency: {
      double d;
      // Only the part before the first zero byte is read, so a zero-padded text still converts;
      // without one, find gives npos and the whole text is used.
      if (TryStrToFloat(text.substr(0, text.find('\0')), d)) SlotSet<double>(slot, d);
      break;
    }
    case vftDate:
    case vftTime:
    case vftDateTime: {
      TDateTime dt;
      const bool ok = t == vftDate   ? TryDateText(text, StrToDate, dt)
                      : t == vftTime ? TryDateText(text, StrToTime, dt)
                                     : TryDateText(text, StrToDateTime, dt);
      if (ok && !PutDateTime(slot, t, dt)) ResetSlot(slot, field);
      break;
    }
    case vftSmallStr: SetSlotShortStr(slot, field, text); break;
    case vftString: {
      // The block is sized by the field and not by the text: with Length 4, "abcdef" gets a 5-byte
      // block and keeps "abcd".
      char* block = AllocSlotBlock(static_cast<size_t>(field.Length) + 1);
      std::memcpy(block, text.data(), std::min<size_t>(text.size(), field.Length));
      SetSlotBlock(slot, block);
      break;
    }
    case vftMemo:
    case vftFmtMemo:
      // Memos keep their whole text: their Length is 0 in every layout.
      SetSlotBlobBytes(slot, text);
      break;
    case vftBlob:
    case vftGraphic:
    case vftUnknown: break;
  }
}

bool AssignBufFromVar(void* slot, const TVarRec& value, const TKvMemField& field) {
  return AssignValue(slot, FromVarRec(value), field);
}

bool AssignBufFromVariant(void* slot, const Variant& value, const TKvMemField& field) {
  return AssignValue(slot, FromVariant(value), field);
}

void AssignDefaultExpr(void* slot, std::string_view expression, const TKvMemField& field) {
  if (expression.empty()) return;
  const TKvMemFieldType t = field.FieldType;
  // TODAY counts for date fields only. In a text field it falls through to the last branch and is
  // stored as the word itself.
  if (t == vftDate && SameText(expression, "TODAY")) {
    ResetSlot(slot, field);
    PutDateTime(slot, t, Date());
  } else if ((t == vftDate || t == vftTime || t == vftDateTime) && SameText(expression, "NOW")) {
    ResetSlot(slot, field);
    // The field type picks the part that PutDateTime keeps: the day, the milliseconds, or both.
    PutDateTime(slot, t, Now());
  } else if ((t == vftSmallStr || t == vftString) && SameText(expression, "UNICOD")) {
    AssignBufFromStr(slot, GetUnicod(), field);
  } else {
    AssignBufFromStr(slot, expression, field);
  }
}

std::string FormatMemFloat(double value) {
  if (!std::isfinite(value)) return FloatToStr(value);
  // The largest double prints 309 digits before the point; with sign, point, six decimals and
  // closing zero it still fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  std::string s(buf);
  const size_t dot = s.find('.');
  if (dot != std::string::npos) {
    // "1.500000" is cut after the 5 to "1.5". For "100.000000" the search stops at the point,
    // which is then dropped too, so the zeros before it survive.
    size_t end = s.find_last_not_of('0');
    if (end == dot) --end;
    s.erase(end + 1);
  }
  // A tiny negative value such as -0.0000001 rounds to "-0.000000" and is trimmed to "-0".
  if (s == "-0") s = "0";
  return s;
}

std::string SlotText(const void* slot, const TKvMemField& field, bool fixedFormat) {
  try {
    switch (field.FieldType) {
      case vftSmallInt: return IntToStr(SlotGet<int16_t>(slot));
      case vftInteger:
      case vftAutoInc: return IntToStr(SlotGet<int32_t>(slot));
      case vftLargeInt: return IntToStr(SlotGet<int64_t>(slot));
      case vftBoolean: return SlotGet<int16_t>(slot) != 0 ? _V_YES : _V_NO;
      case vftDouble:
      case vftCurrency: return FormatMemFloat(SlotGet<double>(slot));
      case vftDate: {
        const int32_t day = SlotGet<int32_t>(slot);
        if (day <= 0) return {};
        const TDateTime dt = TimeStampToDateTime(TTimeStamp{0, day});
        return fixedFormat ? FormatDateTime("yyyy-mm-dd", dt) : DateToStr(dt);
      }
      case vftTime: {
        const int32_t ms = SlotGet<int32_t>(slot);
        // Midnight is 0 ms, the same as an empty slot, so it also reads as an empty text.
        if (ms <= 0) return {};
        // DateDelta is the day number of date-time 0, so the result carries just the time of day.
        return TimeToStr(TimeStampToDateTime(TTimeStamp{ms, DateDelta}));
      }
      case vftDateTime: {
        const double ms = SlotGet<double>(slot);
        TDateTime dt(0);
        // Splits the stored number: 172801000 gives day 2 and leaves 1000 ms. Infinities and NaN
        // become day 0 and fail the next test, which also keeps the casts in range.
        const double day = std::isfinite(ms) ? std::floor(ms / kMSecsPerDay) : 0;
        if (day >= 1 && day <= std::numeric_limits<int32_t>::max()) {
          // Caught here so that a bad date-time shows as date-time 0; the outer handler would
          // return an empty text.
          try {
            dt = TimeStampToDateTime(
                TTimeStamp{static_cast<int32_t>(ms - day * kMSecsPerDay), static_cast<int32_t>(day)});
          } catch (const EConvertError&) { dt = TDateTime(0); }
        }
        return fixedFormat ? FormatDateTime("yyyy-mm-dd hh:nn:ss", dt) : DateTimeToStr(dt);
      }
      case vftSmallStr: return std::string(SlotShortStr(slot, field));
      case vftString: return std::string(SlotLongStr(slot));
      case vftMemo:
      case vftFmtMemo: return std::string(SlotBlobBytes(slot));
      default: return _V_NOTFOUND;
    }
  } catch (const EConvertError&) {
    return {};  // a stored value outside the platform's dates
  }
}

}  // namespace kv
