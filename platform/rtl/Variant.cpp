/*
 * Implements a value that carries a type code and, depending on it, a scalar, a byte or wide
 * string, a BCD number or an array. The type code decides which storage is meaningful, so code
 * that changes one must keep the other in step. Conversions first reduce the code to a Kind in
 * VariantAccess and then switch on it; the As methods and AsType build on these, and PutElement
 * uses AsType to fit a value to its array. Compare and the equality operator share Cmp, differing
 * in whether values that do not go together raise. Copies are deep, and a moved-from value becomes
 * Empty.
 */
#include "platform/rtl/Variant.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

// Bounds are inclusive, so an empty array has high one below low, as the defaults 0 and -1 show.
// One of the two vectors is in use, chosen by the element type. The implicit copy duplicates
// nested arrays too.
struct Variant::ArrayData_ {
  int32_t low = 0;
  int32_t high = -1;
  std::vector<uint8_t> bytes;  // byte arrays
  std::vector<Variant> items;  // every other element type
};

namespace {

// ---- Errors -------------------------------------------------------------------

[[noreturn]] void CastError(TVarType from, TVarType to) {
  throw EVariantTypeCastError(Format("Could not convert variant of type (%s) into type (%s)",
                                     Variant::TypeName(from).c_str(), Variant::TypeName(to).c_str()));
}
[[noreturn]] void VariantOverflow() { throw EVariantError("Arithmetic overflow"); }
[[noreturn]] void NotArray() { throw EVariantError("Variant is not an array"); }
[[noreturn]] void BadIndex() { throw EVariantError("Variant array index out of bounds"); }
[[noreturn]] void CreateError() { throw EVariantError("Error creating variant or safe array"); }
[[noreturn]] void BadVariantText(const char* fmt, std::string_view s) {
  // The view is copied into a string because Format needs a terminated C string, which a view does
  // not promise.
  throw EConvertError(Format(fmt, std::string(s).c_str()));
}
constexpr const char* kNotInteger = "'%s' is not a valid integer value";
constexpr const char* kNotFloat = "'%s' is not a valid floating point value";
constexpr const char* kNotBcd = "'%s' is not a valid BCD value";
constexpr const char* kNotDate = "'%s' is not a valid date and time";

// A text that has a number's syntax but no room in the target overflows;
// any other text is not a number of the target's kind.
[[noreturn]] void NotANumber(const char* fmt, const std::string& text) {
  if (IsFloatText(Trim(text))) VariantOverflow();
  BadVariantText(fmt, text);
}

// Variant text reads numbers between any blanks (tabs and line ends too).
bool TextToDouble(const std::string& text, double& out) { return TryStrToFloat(Trim(text), out); }

// ---- Numbers --------------------------------------------------------------------

// Round half to even, then range-check against int64.
int64_t RoundToInt64(double d) {
  const double r = std::nearbyint(d);
  // The upper limit is 2^63 and exclusive, because INT64_MAX has no exact double. Writing the test
  // as a negated range also catches NaN, for which both comparisons are false. Without it the cast
  // would be undefined.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) VariantOverflow();
  return static_cast<int64_t>(r);
}

// Currency units to an integer, half to even.
int64_t CurrencyToInt64(int64_t raw) {
  int64_t q = raw / 10000, rem = raw % 10000;
  const int64_t absRem = rem < 0 ? -rem : rem;
  // 25000 units (2.5) give q = 2 with remainder 5000; q is even, so the result is 2. 35000 units
  // give an odd q = 3 and end at 4, and -35000 ends at -4. The sign comes from raw because q may
  // be 0.
  if (absRem > 5000 || (absRem == 5000 && (q & 1) != 0)) q += raw < 0 ? -1 : 1;
  return q;
}

constexpr int kUnordered = 2;  // a NaN or values that cannot be compared

// Order of an integer and a double: -1, 0, 1, or 2 when d is NaN.
int CompareIntDouble(int64_t i, double d) {
  if (std::isnan(d)) return kUnordered;
  // These two limits keep the floor within int64, so the cast below is defined; infinities are
  // settled here as well.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  // Comparing with the floor avoids rounding i to a double. 9007199254740993 against
  // 9007199254740992.0 gives 1, where a converted i would look equal.
  const double f = std::floor(d);
  const int64_t fi = static_cast<int64_t>(f);
  if (i < fi) return -1;
  if (i > fi) return 1;
  // The integers match, so a fraction decides: 3 against 3.5, or -3 against -2.5, is -1.
  return d > f ? -1 : 0;
}

int CompareDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return kUnordered;
  return a < b ? -1 : (a > b ? 1 : 0);
}

template <typename T>
int Sign3(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Groups the type codes that share storage and conversion rules. Opaque covers codes with no value
// that can be converted here, including an array code without array data.
enum class Kind { Empty, Null, Int, Float, Date, Curr, Bcd, Bool, Str, WStr, Array, Opaque };

bool IsIntCode(TVarType vt) {
  switch (vt) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64: return true;
    default: return false;
  }
}

// Codes that carry a value in this build (the element codes CreateArray fills).
bool IsValueCode(TVarType vt) {
  // Every code listed needs its own case in AsType, because DefaultElement and Opaque build a
  // default by converting an Empty to it. A code added only here would raise a cast error there.
  switch (vt) {
    case varEmpty:
    case varNull:
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
    case varOleStr:
    case varBoolean:
    case varDecimal:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varStrArg:
    case varString:
    case varFMTBcd: return true;
    default: return false;
  }
}

// A number taken from a Variant for comparisons.
struct Num {
  // The type selects the field that counts; the others keep their defaults.
  enum Type { I, F, C, B } type = I;
  int64_t i = 0;  // I: the integer; C: currency units
  double f = 0;
  TBcd bcd;
};

// Picks the common ground by the wider partner: a double if either side is one, else BCD if either
// side is, else integers scaled to currency units.
int CompareNum(const Num& x, const Num& y) {
  if (x.type == Num::F || y.type == Num::F) {
    // Integers meet doubles exactly, not through a rounded double.
    if (x.type == Num::I) return CompareIntDouble(x.i, y.f);
    if (y.type == Num::I) {
      const int r = CompareIntDouble(y.i, x.f);
      // kUnordered must not be negated, or callers testing for it would miss it.
      return r == kUnordered ? r : -r;
    }
    auto asDouble = [](const Num& n) {
      switch (n.type) {
        case Num::C: return static_cast<double>(n.i) / 10000.0;
        case Num::B: return BcdToDouble(n.bcd);
        default: return n.f;
      }
    };
    return CompareDouble(asDouble(x), asDouble(y));
  }
  if (x.type == Num::B || y.type == Num::B) {
    auto asBcd = [](const Num& n) {
      TBcd b;
      if (n.type == Num::B) return n.bcd;
      if (n.type == Num::I) return IntegerToBcd(n.i);
      // Scale 4 keeps all the decimals that currency units of 1/10000 can hold.
      CurrToBcd(Currency::FromRaw(n.i), b, 64, 4);
      return b;
    };
    return BcdCompare(asBcd(x), asBcd(y));
  }
  // An integer is scaled by 10000 to meet currency units: 2 against 1.50 becomes 20000 against
  // 15000. 128 bits are needed because scaling a large int64 would overflow 64.
  const __int128 a = x.type == Num::C ? __int128{x.i} : __int128{x.i} * 10000;
  const __int128 b = y.type == Num::C ? __int128{y.i} : __int128{y.i} * 10000;
  if (x.type == Num::I && y.type == Num::I) return Sign3(x.i, y.i);
  return Sign3(a, b);
}

bool IsNaNNum(const Num& n) { return n.type == Num::F && std::isnan(n.f); }

}  // namespace

// ---- Access to the stored value ----------------------------------------------------

struct VariantAccess {
  static Kind KindOf(const Variant& v) {
    const TVarType vt = v.vtype_;
    // Tested first because the low bits of an array code hold the element type; an array of bytes
    // would otherwise pass for a byte.
    if (vt & varArray) return v.arr_ ? Kind::Array : Kind::Opaque;
    if (IsIntCode(vt)) return Kind::Int;
    switch (vt) {
      case varEmpty: return Kind::Empty;
      case varNull: return Kind::Null;
      case varSingle:
      case varDouble:
      case varDecimal: return Kind::Float;
      case varDate: return Kind::Date;
      case varCurrency: return Kind::Curr;
      case varFMTBcd: return Kind::Bcd;
      case varBoolean: return Kind::Bool;
      case varString: return Kind::Str;
      case varOleStr:
      case varStrArg: return Kind::WStr;
      default: return Kind::Opaque;
    }
  }

  // Expects a value of Kind::Int; the default branch then stands for varInt64. Unsigned types
  // widen without a sign, so a varLongWord stays positive.
  static int64_t IntOf(const Variant& v) {
    switch (v.vtype_) {
      case varSmallint: return v.v_.i16;
      case varInteger: return v.v_.i32;
      case varShortInt: return v.v_.i8;
      case varByte: return v.v_.u8;
      case varWord: return v.v_.u16;
      case varLongWord: return v.v_.u32;
      default: return v.v_.i64;
    }
  }

  // Also serves dates and decimals, which are kept as doubles; a Single is the one code with a
  // field of its own.
  static double FloatOf(const Variant& v) { return v.vtype_ == varSingle ? v.v_.f32 : v.v_.f64; }

  // The text of a string Variant in the ANSI code page.
  static std::string AnsiOf(const Variant& v) { return v.vtype_ == varString ? v.str_ : WideToAnsi(v.wstr_); }

  // Empty counts as 0, but Null, arrays and opaque values raise. True is -1, not 1. The target is
  // used just to word the error.
  static int64_t ToInt64(const Variant& v, TVarType target) {
    switch (KindOf(v)) {
      case Kind::Empty: return 0;
      case Kind::Int: return IntOf(v);
      case Kind::Bool: return v.v_.b ? -1 : 0;
      case Kind::Float:
      case Kind::Date: return RoundToInt64(FloatOf(v));
      case Kind::Curr: return CurrencyToInt64(v.v_.i64);
      case Kind::Bcd: {
        int64_t r;
        if (!BcdToInt64(*v.bcd_, r)) VariantOverflow();
        return r;
      }
      case Kind::Str:
      case Kind::WStr: return TextToInt64(AnsiOf(v));
      default: CastError(v.vtype_, target);
    }
  }

  static int64_t TextToInt64(const std::string& text) {
    int64_t r = 0;
    // Whole numbers take the direct way. Anything else goes through BCD and not through a double,
    // which cannot hold every integer above 2^53.
    if (TryDecimalStrToInt64(Trim(text), r)) return r;
    // Decimal text rounds half to even, exactly.
    TBcd b;
    if (TryStrToBcd(text, b)) {
      if (!BcdToInt64(b, r)) VariantOverflow();
      return r;
    }
    // Does not return, so the function needs no result here.
    NotANumber(kNotInteger, text);
  }

  static double ToDouble(const Variant& v, TVarType target) {
    switch (KindOf(v)) {
      case Kind::Empty: return 0;
      case Kind::Int: return static_cast<double>(IntOf(v));
      case Kind::Bool: return v.v_.b ? -1 : 0;
      case Kind::Float:
      case Kind::Date: return FloatOf(v);
      case Kind::Curr: return Currency::FromRaw(v.v_.i64).ToDouble();
      case Kind::Bcd: return BcdToDouble(*v.bcd_);
      case Kind::Str:
      case Kind::WStr: {
        const std::string text = AnsiOf(v);
        double d = 0;
        if (!TextToDouble(text, d)) BadVariantText(kNotFloat, text);
        return d;
      }
      default: CastError(v.vtype_, target);
    }
  }

  static Currency ToCurrency(const Variant& v) {
    switch (KindOf(v)) {
      case Kind::Empty: return Currency();
      case Kind::Int:
      case Kind::Bool: {
        const int64_t i = KindOf(v) == Kind::Int ? IntOf(v) : (v.v_.b ? -1 : 0);
        // Checked before the multiplication, which could overflow: 922337203685477 is the largest
        // whole amount that fits, and one more raises.
        if (i > INT64_MAX / 10000 || i < INT64_MIN / 10000) VariantOverflow();
        return Currency::FromRaw(i * 10000);
      }
      case Kind::Float:
      case Kind::Date: {
        Currency c;
        if (!Currency::TryFromDouble(FloatOf(v), c)) VariantOverflow();
        return c;
      }
      case Kind::Curr: return Currency::FromRaw(v.v_.i64);
      case Kind::Bcd: {
        Currency c;
        if (!BcdToCurr(*v.bcd_, c)) VariantOverflow();
        return c;
      }
      case Kind::Str:
      case Kind::WStr: {
        const std::string text = AnsiOf(v);
        Currency c;
        if (TryStrToCurr(text, c)) return c;
        NotANumber(kNotFloat, text);
      }
      default: CastError(v.vtype_, varCurrency);
    }
  }

  static bool ToBoolean(const Variant& v) {
    switch (KindOf(v)) {
      case Kind::Empty: return false;
      case Kind::Int: return IntOf(v) != 0;
      case Kind::Bool: return v.v_.b;
      case Kind::Float:
      // Any value other than zero is true, and that includes NaN, which compares unequal to 0.
      case Kind::Date: return FloatOf(v) != 0;
      case Kind::Curr: return v.v_.i64 != 0;
      case Kind::Bcd: return BcdCompare(*v.bcd_, IntegerToBcd(0)) != 0;
      case Kind::Str:
      case Kind::WStr: {
        bool b;
        if (!TextToBoolean(AnsiOf(v), b)) CastError(v.vtype_, varBoolean);
        return b;
      }
      default: CastError(v.vtype_, varBoolean);
    }
  }

  static bool TextToBoolean(const std::string& text, bool& out) {
    const std::string t = Trim(text);
    if (SameText(t, "true")) return out = true, true;
    if (SameText(t, "false")) return out = false, true;
    double d;
    // Numbers are accepted besides the two words, so "-1" is true and "0" is false. On failure the
    // output is left unset, so callers must look at the result first.
    if (!TryStrToFloat(t, d)) return false;
    out = d != 0;
    return true;
  }

  static std::string ToText(const Variant& v, TVarType target) {
    switch (KindOf(v)) {
      case Kind::Empty: return std::string();
      case Kind::Int: return IntToStr(IntOf(v));
      case Kind::Bool: return v.v_.b ? "True" : "False";
      // A Single has its own formatter because widening it first would expose digits it never
      // meant: 0.1 held as a Single is about 0.100000001490116 as a double.
      case Kind::Float: return v.vtype_ == varSingle ? SingleToStr(v.v_.f32) : FloatToStr(v.v_.f64);
      case Kind::Date: return DateTimeToStr(TDateTime(v.v_.f64));
      case Kind::Curr: return Currency::FromRaw(v.v_.i64).ToString();
      case Kind::Bcd: return BcdToStr(*v.bcd_);
      case Kind::Str: return v.str_;
      case Kind::WStr: return WideToAnsi(v.wstr_);
      default: CastError(v.vtype_, target);
    }
  }

  static TBcd ToBcd(const Variant& v) {
    switch (KindOf(v)) {
      case Kind::Empty: return IntegerToBcd(0);
      case Kind::Int: return IntegerToBcd(IntOf(v));
      case Kind::Bool: return IntegerToBcd(v.v_.b ? -1 : 0);
      case Kind::Float:
      case Kind::Date: {
        TBcd b;
        if (!TryDoubleToBcd(FloatOf(v), b)) VariantOverflow();
        return b;
      }
      case Kind::Curr: {
        TBcd b;
        // Rebuilds the amount from its raw units with 4 decimals, without passing through a
        // double.
        CurrToBcd(Currency::FromRaw(v.v_.i64), b, 64, 4);
        return b;
      }
      case Kind::Bcd: return *v.bcd_;
      case Kind::Str:
      case Kind::WStr: {
        const std::string text = AnsiOf(v);
        TBcd b;
        if (TryStrToBcd(text, b)) return b;
        NotANumber(kNotBcd, text);
      }
      default: CastError(v.vtype_, varFMTBcd);
    }
  }

  // A non-text value as a number for comparisons (Booleans as -1 / 0, dates as days).
  static Num NumOf(const Variant& v) {
    // Expects neither text, Null, Empty, array nor opaque values, since the default branch reads a
    // double field. Cmp deals with those before it calls this.
    Num n;
    switch (KindOf(v)) {
      case Kind::Int: n.type = Num::I, n.i = IntOf(v); break;
      case Kind::Bool: n.type = Num::I, n.i = v.v_.b ? -1 : 0; break;
      case Kind::Curr: n.type = Num::C, n.i = v.v_.i64; break;
      case Kind::Bcd: n.type = Num::B, n.bcd = *v.bcd_; break;
      default: n.type = Num::F, n.f = FloatOf(v); break;
    }
    return n;
  }

  // A text read as a number of the kind it meets; false when it is no number.
  static bool TextToNum(const std::string& text, Kind other, Num& n) {
    // Tries the other value's exact kind first and falls back to a double. So "2.5" against the
    // integer 2 is compared as 2.5 and is greater, although converting the same text to an integer
    // would round it to 2.
    if (other == Kind::Int && TryDecimalStrToInt64(Trim(text), n.i)) return n.type = Num::I, true;
    if (other == Kind::Curr) {
      Currency c;
      if (TryStrToCurr(text, c)) return n.type = Num::C, n.i = c.Raw, true;
    }
    if (other == Kind::Bcd && TryStrToBcd(text, n.bcd)) return n.type = Num::B, true;
    n.type = Num::F;
    return TextToDouble(text, n.f);
  }

  // -1, 0, 1; kUnordered for a NaN or values that cannot be compared (raise
  // false), or raises (raise true, where NaN sorts after every number).
  static int Cmp(const Variant& a, const Variant& b, bool raise) {
    const Kind ka = KindOf(a), kb = KindOf(b);
    // Null sorts before everything else and Empty next. Both are settled before the array test, so
    // comparing a Null with an array gives an order and does not raise.
    if (ka == Kind::Null || kb == Kind::Null) return ka == kb ? 0 : (ka == Kind::Null ? -1 : 1);
    if (ka == Kind::Empty || kb == Kind::Empty) return ka == kb ? 0 : (ka == Kind::Empty ? -1 : 1);
    if (ka == Kind::Array || ka == Kind::Opaque || kb == Kind::Array || kb == Kind::Opaque) {
      if (raise) CastError(a.vtype_, b.vtype_);
      return kUnordered;
    }
    const bool sa = ka == Kind::Str || ka == Kind::WStr;
    const bool sb = kb == Kind::Str || kb == Kind::WStr;
    if (sa && sb) {
      // Two byte strings are compared byte by byte, with no code page or locale involved. Sign3
      // reduces the result because compare() may return any positive or negative number.
      if (ka == Kind::Str && kb == Kind::Str) return Sign3(a.str_.compare(b.str_), 0);
      // If either side is wide, the other is widened, so that no wide character has to be squeezed
      // into the code page. The order is that of UTF-16 code units.
      const std::u16string wa = ka == Kind::WStr ? a.wstr_ : AnsiToWide(a.str_);
      const std::u16string wb = kb == Kind::WStr ? b.wstr_ : AnsiToWide(b.str_);
      return Sign3(wa.compare(wb), 0);
    }
    if (sa || sb) {
      // The text takes the kind of the other value.
      const Variant& s = sa ? a : b;
      const Variant& o = sa ? b : a;
      const Kind ko = sa ? kb : ka;
      // The comparisons below put the text on the left; the factor turns the result round when the
      // text was the second operand.
      const int flip = sa ? 1 : -1;
      const std::string text = AnsiOf(s);
      if (ko == Kind::Bool) {
        bool t;
        if (!TextToBoolean(text, t)) {
          if (raise) CastError(s.vtype_, varBoolean);
          return kUnordered;
        }
        // Compared as 0 and 1, so False sorts before True.
        return flip * Sign3(int{t}, int{o.v_.b});
      }
      Num ns, no = NumOf(o);
      if (ko == Kind::Date) {
        TDateTime dt;
        if (!TryStrToDateTime(text, dt)) {
          if (raise) BadVariantText(kNotDate, text);
          return kUnordered;
        }
        // A date is held as a double, so the parsed text is put into the same form and the two
        // meet as floating point numbers.
        ns.type = Num::F;
        ns.f = dt.Val;
      } else if (!TextToNum(text, ko, ns)) {
        if (raise) BadVariantText(kNotFloat, text);
        return kUnordered;
      }
      return flip * Order(ns, no, raise);
    }
    // Two Booleans order False before True. Against a number, a Boolean instead goes through
    // NumOf, where True is -1 and therefore sorts below 0.
    if (ka == Kind::Bool && kb == Kind::Bool) return Sign3(int{a.v_.b}, int{b.v_.b});
    return Order(NumOf(a), NumOf(b), raise);
  }

  static int Order(const Num& x, const Num& y, bool raise) {
    const bool nx = IsNaNNum(x), ny = IsNaNNum(y);
    // Treating NaN as equal to itself and above all numbers gives Compare a consistent order for
    // sorting. Without raise, a NaN equals nothing, not even another NaN.
    if (nx || ny) {
      if (!raise) return kUnordered;
      return nx && ny ? 0 : (nx ? 1 : -1);
    }
    return CompareNum(x, y);
  }

  static Variant DefaultElement(TVarType elem) {
    // Elements of a Variant array start Empty. Typed ones start at what an Empty converts to, such
    // as 0 for an integer or an empty string for text, so each slot already carries the array's
    // element type.
    if (elem == varVariant) return Variant();
    if (IsValueCode(elem)) return Variant().AsType(elem);
    return Variant::Opaque(elem);
  }

  static Variant::ArrayData_& ArrayOf(const Variant& v) {
    // Tests the data and not the type code, since an opaque value may have an array code without
    // data. The reference is writable even for a const Variant, so const callers must only read
    // through it.
    if (!v.arr_) NotArray();
    return *v.arr_;
  }

  static size_t Slot(const Variant::ArrayData_& a, int32_t index) {
    // An empty array rejects every index here because high lies below low. With low 5, index 7
    // maps to slot 2.
    if (index < a.low || index > a.high) BadIndex();
    return static_cast<size_t>(static_cast<int64_t>(index) - a.low);
  }
};

// ---- Life cycle ------------------------------------------------------------------------

Variant::Variant() noexcept = default;

Variant::Variant(const Variant& other) : vtype_(other.vtype_), v_(other.v_), str_(other.str_), wstr_(other.wstr_) {
  // The BCD and the array are owned through unique pointers, so each copy gets its own; changing
  // one Variant's array does not affect the other.
  if (other.bcd_) bcd_ = std::make_unique<TBcd>(*other.bcd_);
  if (other.arr_) arr_ = std::make_unique<ArrayData_>(*other.arr_);
}

Variant::Variant(Variant&& other) noexcept
    : vtype_(other.vtype_),
      v_(other.v_),
      str_(std::move(other.str_)),
      wstr_(std::move(other.wstr_)),
      bcd_(std::move(other.bcd_)),
      arr_(std::move(other.arr_)) {
  // The moved-out members alone would leave the source with a type code whose storage is gone, so
  // it is reset to Empty.
  other.Clear();
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The short path also requires that this value holds no array: other could be one of its
    // elements and has to be copied before the array goes away.
    if (!other.bcd_ && !other.arr_ && !arr_) {
      // Scalars: reuse our string buffers instead of building a copy first.
      vtype_ = other.vtype_;
      v_ = other.v_;
      str_ = other.str_;
      wstr_ = other.wstr_;
      bcd_.reset();
    } else {
      Variant copy(other);  // other may live inside our own array
      *this = std::move(copy);
    }
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    vtype_ = other.vtype_;
    v_ = other.v_;
    str_ = std::move(other.str_);
    wstr_ = std::move(other.wstr_);
    bcd_ = std::move(other.bcd_);
    std::unique_ptr<ArrayData_> keep = std::move(arr_);  // other may live inside it
    arr_ = std::move(other.arr_);
    // Must run while keep still holds the old array, because other may be an element of it. The
    // array is released when the function returns.
    other.Clear();
  }
  return *this;
}

Variant::~Variant() = default;

void Variant::Clear() noexcept {
  vtype_ = varEmpty;
  v_.i64 = 0;
  str_.clear();
  wstr_.clear();
  bcd_.reset();
  arr_.reset();
}

Variant::Variant(bool v) : vtype_(varBoolean) { v_.b = v; }
Variant::Variant(int8_t v) : vtype_(varShortInt) { v_.i8 = v; }
Variant::Variant(uint8_t v) : vtype_(varByte) { v_.u8 = v; }
Variant::Variant(int16_t v) : vtype_(varSmallint) { v_.i16 = v; }
Variant::Variant(uint16_t v) : vtype_(varWord) { v_.u16 = v; }
Variant::Variant(int32_t v) : vtype_(varInteger) { v_.i32 = v; }
Variant::Variant(uint32_t v) : vtype_(varLongWord) { v_.u32 = v; }
// Both long and long long get a constructor because they are distinct types even where they have
// the same width; with one missing, such an argument would be ambiguous among the other numeric
// constructors.
Variant::Variant(long v) : vtype_(varInt64) { v_.i64 = v; }
Variant::Variant(long long v) : vtype_(varInt64) { v_.i64 = v; }
Variant::Variant(float v) : vtype_(varSingle) { v_.f32 = v; }
Variant::Variant(double v) : vtype_(varDouble) { v_.f64 = v; }
Variant::Variant(Currency v) : vtype_(varCurrency) { v_.i64 = v.Raw; }
Variant::Variant(TDateTime v) : vtype_(varDate) { v_.f64 = v.Val; }
// A null pointer gives an empty string, not a Null value.
Variant::Variant(const char* v) : vtype_(varString), str_(v ? v : "") {}
Variant::Variant(std::string_view v) : vtype_(varString), str_(v) {}
Variant::Variant(const std::string& v) : vtype_(varString), str_(v) {}
Variant::Variant(std::string&& v) : vtype_(varString), str_(std::move(v)) {}
Variant::Variant(std::u16string v) : vtype_(varOleStr), wstr_(std::move(v)) {}
Variant::Variant(const char16_t* v) : vtype_(varOleStr), wstr_(v ? v : u"") {}

Variant::Variant(const TBcd& v) : vtype_(varFMTBcd) {
  // Refuses an invalid number at the door: the BCD values stored elsewhere here are copied or
  // moved from ones that passed this test.
  if (!BcdIsValid(v)) throw EConvertError("Invalid BCD value");
  bcd_ = std::make_unique<TBcd>(v);
}

Variant Variant::Null() {
  Variant v;
  v.vtype_ = varNull;
  return v;
}

Variant Variant::Decimal(double d) {
  Variant v(d);
  // The number remains a double; only the type code differs, and FloatOf reads it like any
  // varDouble.
  v.vtype_ = varDecimal;
  return v;
}

Variant Variant::StrArg(std::u16string s) {
  Variant v(std::move(s));
  v.vtype_ = varStrArg;
  return v;
}

Variant Variant::Opaque(TVarType vt) {
  // Codes that carry a value get their default value instead of a bare code. A bare varFMTBcd, for
  // instance, would have no BCD behind it, and the conversions would dereference a null pointer.
  if (IsValueCode(vt)) return Variant().AsType(vt);
  Variant v;
  v.vtype_ = vt;
  return v;
}

// ---- Arrays ----------------------------------------------------------------------------

Variant Variant::CreateArray(int32_t low, int32_t high, TVarType elemType) {
  // Counted in 64 bits, since the full int32 range has 4294967296 elements. Bounds 0 and -1 give
  // 0, a valid empty array; a high bound lower still gives a negative count and raises.
  const int64_t count = static_cast<int64_t>(high) - low + 1;
  // An element code above varTypeMask would carry flag bits such as varArray, so it is refused.
  if (count < 0 || count > INT32_MAX || elemType == varEmpty || elemType > varTypeMask) CreateError();
  Variant v;
  v.arr_ = std::make_unique<ArrayData_>();
  v.arr_->low = low;
  v.arr_->high = high;
  // Bytes are packed one per element so that ArrayData can expose them as a block; other types
  // cost a whole Variant each.
  if (elemType == varByte) v.arr_->bytes.assign(static_cast<size_t>(count), 0);
  else v.arr_->items.assign(static_cast<size_t>(count), VariantAccess::DefaultElement(elemType));
  v.vtype_ = varArray | elemType;
  return v;
}

Variant Variant::ArrayOf(std::initializer_list<Variant> values) {
  Variant v = CreateArray(0, static_cast<int32_t>(values.size()) - 1, varVariant);
  // Replaces the Empty elements that CreateArray made. The element type is varVariant, so the
  // values keep their own types, and an empty list gives bounds 0 and -1.
  v.arr_->items.assign(values.begin(), values.end());
  return v;
}

Variant Variant::ByteArray(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Null data gives an empty array whatever the size says.
  return ByteArray(std::vector<uint8_t>(p, p + (p ? size : 0)));
}

Variant Variant::ByteArray(std::vector<uint8_t> bytes) {
  // The bounds are int32, so a larger block could not be indexed.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) CreateError();
  Variant v;
  v.arr_ = std::make_unique<ArrayData_>();
  v.arr_->high = static_cast<int32_t>(bytes.size()) - 1;
  v.arr_->bytes = std::move(bytes);
  v.vtype_ = varArray | varByte;
  return v;
}

int32_t Variant::LowBound() const { return VariantAccess::ArrayOf(*this).low; }
int32_t Variant::HighBound() const { return VariantAccess::ArrayOf(*this).high; }

Variant Variant::GetElement(int32_t index) const {
  const ArrayData_& a = VariantAccess::ArrayOf(*this);
  const size_t slot = VariantAccess::Slot(a, index);
  // A byte comes out as a varByte Variant. Either way the caller gets a copy, and changes to it do
  // not reach the array.
  if (IsByteArray()) return Variant(a.bytes[slot]);
  return a.items[slot];
}

void Variant::PutElement(int32_t index, const Variant& value) {
  ArrayData_& a = VariantAccess::ArrayOf(*this);
  // The index is checked before the value is converted; if either step raises, the array stays as
  // it was.
  const size_t slot = VariantAccess::Slot(a, index);
  const TVarType elem = ElementType();
  if (IsByteArray()) {
    // The value must fit the element type: 300 raises an overflow, and so does True, which
    // converts to -1.
    a.bytes[slot] = value.AsType(varByte).v_.u8;
  } else if (elem == varVariant || value.vtype_ == elem) {
    a.items[slot] = value;
  } else {
    a.items[slot] = value.AsType(elem);
  }
}

uint8_t* Variant::ArrayData() {
  ArrayData_& a = VariantAccess::ArrayOf(*this);
  if (!IsByteArray()) throw EVariantError("Variant is not a byte array");
  // Points into the array's own storage, so it holds until this Variant is assigned, cleared or
  // destroyed. PutElement writes in place and does not move it.
  return a.bytes.empty() ? nullptr : a.bytes.data();
}

const uint8_t* Variant::ArrayData() const { return const_cast<Variant*>(this)->ArrayData(); }

// ---- Queries and conversions ---------------------------------------------------------

bool Variant::IsNumeric() const noexcept {
  // Dates and Booleans do not count as numeric, although both convert to numbers.
  return IsIntCode(vtype_) || vtype_ == varSingle || vtype_ == varDouble || vtype_ == varDecimal ||
         vtype_ == varCurrency || vtype_ == varFMTBcd;
}

bool Variant::IsOrdinal() const noexcept { return IsIntCode(vtype_) || vtype_ == varBoolean; }

bool Variant::AsBoolean() const { return VariantAccess::ToBoolean(*this); }

int32_t Variant::AsInteger() const {
  const int64_t v = VariantAccess::ToInt64(*this, varInteger);
  // The conversion runs in 64 bits, rounding included, and the narrower range is checked on its
  // result.
  if (v < INT32_MIN || v > INT32_MAX) VariantOverflow();
  return static_cast<int32_t>(v);
}

int64_t Variant::AsInt64() const { return VariantAccess::ToInt64(*this, varInt64); }
double Variant::AsDouble() const { return VariantAccess::ToDouble(*this, varDouble); }
Currency Variant::AsCurrency() const { return VariantAccess::ToCurrency(*this); }

TDateTime Variant::AsDateTime() const {
  // Text is parsed as a date, never as a day count; other kinds are read as a number of days.
  if (IsStr()) return StrToDateTime(VariantAccess::AnsiOf(*this));
  return TDateTime(VariantAccess::ToDouble(*this, varDate));
}

std::string Variant::AsString() const { return VariantAccess::ToText(*this, varString); }

std::u16string Variant::AsWideString() const {
  // Wide text is returned directly, because going through ToText would pass it through the ANSI
  // code page and back.
  if (vtype_ == varOleStr || vtype_ == varStrArg) return wstr_;
  return AnsiToWide(VariantAccess::ToText(*this, varOleStr));
}

TBcd Variant::AsBcd() const { return VariantAccess::ToBcd(*this); }

Variant Variant::AsType(TVarType vt) const {
  // The same code gives a plain copy. This is also how arrays and opaque values get through, as
  // the switch below has no case for them.
  if (vt == vtype_) return *this;
  auto ranged = [&](int64_t lo, int64_t hi) {
    const int64_t v = VariantAccess::ToInt64(*this, vt);
    // Out of range raises instead of wrapping: -1 to varWord is an overflow, as is True to any
    // unsigned type.
    if (v < lo || v > hi) VariantOverflow();
    return v;
  };
  switch (vt) {
    // Converting to Empty or Null drops the value, whatever it was, and does not raise.
    case varEmpty: return Variant();
    case varNull: return Null();
    case varSmallint: return Variant(static_cast<int16_t>(ranged(INT16_MIN, INT16_MAX)));
    case varInteger: return Variant(static_cast<int32_t>(ranged(INT32_MIN, INT32_MAX)));
    case varShortInt: return Variant(static_cast<int8_t>(ranged(INT8_MIN, INT8_MAX)));
    case varByte: return Variant(static_cast<uint8_t>(ranged(0, UINT8_MAX)));
    case varWord: return Variant(static_cast<uint16_t>(ranged(0, UINT16_MAX)));
    case varLongWord: return Variant(static_cast<uint32_t>(ranged(0, UINT32_MAX)));
    case varInt64: return Variant(static_cast<int64_t>(VariantAccess::ToInt64(*this, vt)));
    case varSingle: {
      const double d = VariantAccess::ToDouble(*this, vt);
      // Only finite values can overflow a Single; infinities and NaN pass through as they are.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) VariantOverflow();
      return Variant(static_cast<float>(d));
    }
    case varDouble: return Variant(VariantAccess::ToDouble(*this, vt));
    case varDecimal: return Decimal(VariantAccess::ToDouble(*this, vt));
    case varCurrency: return Variant(AsCurrency());
    case varDate: return Variant(AsDateTime());
    case varBoolean: return Variant(AsBoolean());
    case varString: return Variant(AsString());
    case varOleStr: return Variant(AsWideString());
    case varStrArg: return StrArg(AsWideString());
    case varFMTBcd: return Variant(AsBcd());
    default: CastError(vtype_, vt);
  }
}

const std::string& Variant::StringRef() const {
  // Raises for other types instead of converting, since a reference needs stored text to refer to.
  // It follows this Variant's string, so later assignments show through it.
  if (vtype_ != varString) CastError(vtype_, varString);
  return str_;
}

const std::u16string& Variant::WideRef() const {
  if (vtype_ != varOleStr && vtype_ != varStrArg) CastError(vtype_, varOleStr);
  return wstr_;
}

std::string Variant::TypeName(TVarType vt) {
  // Flags are tested before the switch, and the mask strips them, so the recursion goes one level
  // deep: an array of bytes reads "Array of Byte".
  if (vt & varArray) return "Array of " + TypeName(vt & varTypeMask);
  if (vt & varByRef) return "ByRef " + TypeName(vt & varTypeMask);
  switch (vt) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varDispatch: return "Dispatch";
    case varError: return "Error";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varUnknown: return "Unknown";
    case varDecimal: return "Decimal";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varStrArg: return "StrArg";
    case varString: return "String";
    case varFMTBcd: return "FMTBcd";
    // Codes without a name appear in hexadecimal, padded to four digits, such as $0042.
    default: return Format("$%.4X", static_cast<unsigned>(vt));
  }
}

// ---- Comparisons ------------------------------------------------------------------------

bool operator==(const Variant& a, const Variant& b) {
  const Kind ka = VariantAccess::KindOf(a), kb = VariantAccess::KindOf(b);
  if (ka == Kind::Array || kb == Kind::Array) {
    // The bounds are part of the value: the same elements starting at 0 and at 1 are not equal.
    if (ka != kb || a.LowBound() != b.LowBound() || a.HighBound() != b.HighBound()) return false;
    // Byte arrays are compared as blocks. Other pairs go element by element, so arrays of
    // different element types are equal when their elements are.
    if (a.IsByteArray() && b.IsByteArray()) return a.arr_->bytes == b.arr_->bytes;
    for (int32_t i = a.LowBound(), hi = a.HighBound(); i <= hi; ++i)
      if (!(a.GetElement(i) == b.GetElement(i))) return false;
    return true;
  }
  // Opaque values have no content to compare, so an equal type code is enough.
  if (ka == Kind::Opaque || kb == Kind::Opaque) return ka == kb && a.vtype_ == b.vtype_;
  // Passing false makes values that do not go together unequal: "abc" against 5 is false here,
  // while Compare raises for the same pair.
  return VariantAccess::Cmp(a, b, false) == 0;
}

int Variant::Compare(const Variant& a, const Variant& b) { return VariantAccess::Cmp(a, b, true); }

std::string VarToStr(const Variant& v) { return v.IsClear() ? std::string() : v.AsString(); }

}  // namespace kv
