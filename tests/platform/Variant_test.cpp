/*
 * Checks the Variant type: type codes, conversions, comparison, arrays and copying. Most tests are
 * tables of cases run through one loop. Where a conversion may raise, Raised turns the exception
 * into text, so one table column can hold either the expected value or the expected error;
 * CastText and kOverflow supply the two most frequent error texts. The cases stand alone, except
 * that the code page test changes a global setting and restores it at the end.
 */
#include "platform/rtl/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// "ClassName: message" of what f raises, or "" when it does not raise.
std::string Raised(const std::function<void()>& f) {
  // Catches the library's own Exception family; anything else passes through and fails the running
  // test.
  try {
    f();
  } catch (const Exception& e) { return e.ClassName() + ": " + e.Message(); }
  // An empty result marks success, which the loops below test with err.empty() to choose between
  // value and error.
  return "";
}

// Takes type names as TypeName spells them, so CastText("Null", "Integer") is the full error for
// reading Null as an integer.
std::string CastText(const char* from, const char* to) {
  return std::string("EVariantTypeCastError: Could not convert variant of type (") + from + ") into type (" + to + ")";
}

// Shared by the integer, Currency and Single conversions: the input was a number, but the target
// cannot hold it.
const std::string kOverflow = "EVariantError: Arithmetic overflow";

}  // namespace

TEST(Variant, ConstructorsMapToTypeCodes) {
  struct Case {
    Variant v;
    TVarType code;
  };
  // Each C++ type selects its own code; long and long long both give varInt64. An array code is
  // 0x2000 plus the element code, so an array of varByte (0x11) is 0x2011 and an array of
  // varVariant (0x0C) is 0x200C.
  const Case cases[] = {
      {Variant(), varEmpty},
      {Variant::Null(), varNull},
      {Variant(true), varBoolean},
      {Variant(int8_t{-3}), varShortInt},
      {Variant(uint8_t{3}), varByte},
      {Variant(int16_t{3}), varSmallint},
      {Variant(uint16_t{3}), varWord},
      {Variant(3), varInteger},
      {Variant(3u), varLongWord},
      {Variant(3L), varInt64},
      {Variant(3LL), varInt64},
      {Variant(1.5f), varSingle},
      {Variant(1.5), varDouble},
      {Variant(Currency::FromRaw(1)), varCurrency},
      {Variant(TDateTime(1.5)), varDate},
      {Variant("x"), varString},
      {Variant(std::string_view("x")), varString},
      {Variant(std::string("x")), varString},
      {Variant(u"x"), varOleStr},
      {Variant(StrToBcd("1.5")), varFMTBcd},
      {Variant::Decimal(1.5), varDecimal},
      {Variant::StrArg(u"x"), varStrArg},
      {Variant::Opaque(varDispatch), varDispatch},
      {Variant::Opaque(varUnknown), varUnknown},
      {Variant::Opaque(varVariant), varVariant},
      {Variant::ByteArray("ab", 2), 0x2011},
      {Variant::ArrayOf({1, 2}), 0x200C},
      {Variant::CreateArray(0, 1, varInteger), 0x2003},
  };
  // The loop prints the expected type's name on failure, since the bare codes say little.
  for (const Case& c : cases) EXPECT_EQ(c.v.VType(), c.code) << Variant::TypeName(c.code);
  EXPECT_EQ(Variant::Opaque(varInteger).AsInteger(), 0);  // a code with a value gives its zero
  // A code that has no value here can be carried around, but reading it raises the cast error with
  // its own type name.
  EXPECT_EQ(Raised([] { Variant::Opaque(varDispatch).AsInteger(); }), CastText("Dispatch", "Integer"));
  EXPECT_EQ(Raised([] { Variant::Opaque(varError).AsString(); }), CastText("Error", "String"));
  // The array flag alone does not make an array: there are no bounds to read.
  EXPECT_EQ(Raised([] { Variant::Opaque(0x2000).LowBound(); }), "EVariantError: Variant is not an array");
}

TEST(Variant, TypeNamesAndClasses) {
  struct Case {
    TVarType code;
    const char* name;
  };
  // The array flag turns into the prefix "Array of", and a code without a name is shown as $ and
  // four hex digits.
  const Case cases[] = {{varEmpty, "Empty"},          {varNull, "Null"},       {varSmallint, "Smallint"},
                        {varInteger, "Integer"},      {varSingle, "Single"},   {varDouble, "Double"},
                        {varCurrency, "Currency"},    {varDate, "Date"},       {varOleStr, "OleStr"},
                        {varDispatch, "Dispatch"},    {varError, "Error"},     {varBoolean, "Boolean"},
                        {varVariant, "Variant"},      {varUnknown, "Unknown"}, {varDecimal, "Decimal"},
                        {varShortInt, "ShortInt"},    {varByte, "Byte"},       {varWord, "Word"},
                        {varLongWord, "LongWord"},    {varInt64, "Int64"},     {varStrArg, "StrArg"},
                        {varString, "String"},        {varFMTBcd, "FMTBcd"},   {0x2011, "Array of Byte"},
                        {0x200C, "Array of Variant"}, {0x000F, "$000F"}};
  for (const Case& c : cases) EXPECT_EQ(Variant::TypeName(c.code), c.name);

  // Numeric covers integers, floats, Currency, BCD and Decimal. Booleans, dates and text are left
  // out although they convert to numbers.
  EXPECT_TRUE(Variant(3).IsNumeric());
  EXPECT_TRUE(Variant(1.5f).IsNumeric());
  EXPECT_TRUE(Variant(Currency()).IsNumeric());
  EXPECT_TRUE(Variant(StrToBcd("1")).IsNumeric());
  EXPECT_TRUE(Variant::Decimal(1).IsNumeric());
  EXPECT_FALSE(Variant(true).IsNumeric());
  EXPECT_FALSE(Variant(TDateTime(1)).IsNumeric());
  EXPECT_FALSE(Variant("1").IsNumeric());
  // Ordinal is a different division: a Boolean is ordinal but not numeric, while Currency is
  // numeric but not ordinal.
  EXPECT_TRUE(Variant(true).IsOrdinal());
  EXPECT_TRUE(Variant(uint32_t{1}).IsOrdinal());
  EXPECT_FALSE(Variant(1.0).IsOrdinal());
  EXPECT_FALSE(Variant(Currency()).IsOrdinal());
}

TEST(Variant, NullAndEmptyConversions) {
  const Variant null = Variant::Null();
  // Null refuses each conversion to a value type, and the error names the type that was asked for.
  EXPECT_EQ(Raised([&] { null.AsInteger(); }), CastText("Null", "Integer"));
  EXPECT_EQ(Raised([&] { null.AsInt64(); }), CastText("Null", "Int64"));
  EXPECT_EQ(Raised([&] { null.AsDouble(); }), CastText("Null", "Double"));
  EXPECT_EQ(Raised([&] { null.AsString(); }), CastText("Null", "String"));
  EXPECT_EQ(Raised([&] { null.AsBoolean(); }), CastText("Null", "Boolean"));
  EXPECT_EQ(Raised([&] { null.AsCurrency(); }), CastText("Null", "Currency"));
  EXPECT_EQ(Raised([&] { null.AsDateTime(); }), CastText("Null", "Date"));
  EXPECT_EQ(Raised([&] { null.AsWideString(); }), CastText("Null", "OleStr"));
  EXPECT_EQ(Raised([&] { null.AsBcd(); }), CastText("Null", "FMTBcd"));
  EXPECT_EQ(Raised([&] { null.AsType(varSmallint); }), CastText("Null", "Smallint"));
  // Null to its own type is the exception, as nothing has to be converted.
  EXPECT_TRUE(null.AsType(varNull).IsNull());

  const Variant empty;
  // Empty, unlike Null, reads as the zero of the requested type: 0, an empty string, False or date
  // 0.
  EXPECT_EQ(empty.AsInteger(), 0);
  EXPECT_EQ(empty.AsDouble(), 0.0);
  EXPECT_EQ(empty.AsString(), "");
  EXPECT_FALSE(empty.AsBoolean());
  EXPECT_EQ(empty.AsDateTime().Val, 0.0);
  EXPECT_EQ(empty.AsCurrency().Raw, 0);
  // VarToStr accepts Null and gives empty text, where AsString above raises.
  EXPECT_EQ(VarToStr(null), "");
  EXPECT_EQ(VarToStr(empty), "");
  EXPECT_EQ(VarToStr(Variant(5)), "5");
}

TEST(Variant, TextToNumbers) {
  struct Case {
    const char* text;
    std::string asInteger;  // the value or the error raised
    std::string asDouble;
  };
  // Text that is no number raises EConvertError, while a number too large for the integer raises
  // the overflow error: 3000000000 is fine as a double but not as a 32-bit integer. 1e400 differs
  // by target, as overflow for the integer and as invalid text for the double.
  const Case cases[] = {
      {"42", "42", "42"},
      {" -42 ", "-42", "-42"},
      {"\t7\n", "7", "7"},  // any blanks around the number
      {"1.5", "2", "1.5"},  // half to even
      {"2.5", "2", "2.5"},
      {"-2.5", "-2", "-2.5"},
      {"1e3", "1000", "1000"},
      {"abc", "EConvertError: 'abc' is not a valid integer value",
       "EConvertError: 'abc' is not a valid floating point value"},
      {"", "EConvertError: '' is not a valid integer value", "EConvertError: '' is not a valid floating point value"},
      {"0x10", "EConvertError: '0x10' is not a valid integer value",
       "EConvertError: '0x10' is not a valid floating point value"},
      {"inf", "EConvertError: 'inf' is not a valid integer value",
       "EConvertError: 'inf' is not a valid floating point value"},
      {"3000000000", kOverflow, "3000000000"},
      {"1e400", kOverflow, "EConvertError: '1e400' is not a valid floating point value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Variant v(c.text);
    std::string i, d;
    // The lambda fills i just when the conversion succeeds, so an empty ie means that i holds the
    // result.
    const std::string ie = Raised([&] { i = std::to_string(v.AsInteger()); });
    // The double is printed by Variant itself, so the table holds the same number format as
    // NumbersToText.
    const std::string de = Raised([&] { d = Variant(v.AsDouble()).AsString(); });
    EXPECT_EQ(ie.empty() ? i : ie, c.asInteger);
    EXPECT_EQ(de.empty() ? d : de, c.asDouble);
  }
  EXPECT_EQ(Variant("3000000000").AsInt64(), 3000000000);
  // The smallest 64-bit value is accepted in full; the next line goes one past the largest and
  // overflows.
  EXPECT_EQ(Variant("-9223372036854775808").AsInt64(), INT64_MIN);
  EXPECT_EQ(Raised([] { Variant("9223372036854775808").AsInt64(); }), kOverflow);
  EXPECT_EQ(Variant("1e-400").AsDouble(), 0.0);  // underflow reads as zero
  EXPECT_EQ(Variant(u"12").AsInteger(), 12);
  // Raw counts ten-thousandths, so 1.2345 is stored as 12345.
  EXPECT_EQ(Variant("1.2345").AsCurrency().Raw, 12345);
  // Text to Currency reports bad input in the words used for floating point.
  EXPECT_EQ(Raised([] { Variant("x").AsCurrency(); }), "EConvertError: 'x' is not a valid floating point value");
  EXPECT_EQ(Raised([] { Variant("1e30").AsCurrency(); }), kOverflow);
  // The BCD value keeps the trailing zero of the text, so its scale survives the round trip.
  EXPECT_EQ(BcdToStr(Variant("12.340").AsBcd()), "12.340");
  EXPECT_EQ(Raised([] { Variant("x").AsBcd(); }), "EConvertError: 'x' is not a valid BCD value");
  // The fraction of a date is the part of the day: 06:00 is a quarter, hence 0.25.
  EXPECT_EQ(Variant("2024-03-05 06:00").AsDateTime().Val, EncodeDate(2024, 3, 5).Val + 0.25);
  EXPECT_EQ(Raised([] { Variant("x").AsDateTime(); }), "EConvertError: 'x' is not a valid date and time");
}

TEST(Variant, FloatsToIntegersRoundHalfToEven) {
  struct Case {
    double value;
    std::string asInteger;
  };
  // A tie goes to the even neighbour, and the range is checked after rounding. So 2147483647.5
  // becomes 2147483648 and overflows, while -2147483648.5 ties to -2147483648 and just fits. NaN
  // and infinity count as overflow.
  const Case cases[] = {
      {0.5, "0"},
      {1.5, "2"},
      {2.5, "2"},
      {-0.5, "0"},
      {-1.5, "-2"},
      {2.4999, "2"},
      {2147483647.4, "2147483647"},
      {2147483647.5, kOverflow},
      {-2147483648.5, "-2147483648"},
      {1e300, kOverflow},
      {-1e300, kOverflow},
      {std::nan(""), kOverflow},
      {HUGE_VAL, kOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string got;
    const std::string err = Raised([&] { got = std::to_string(Variant(c.value).AsInteger()); });
    EXPECT_EQ(err.empty() ? got : err, c.asInteger);
  }
  // -2^63 is a valid 64-bit integer and exact as a double; +2^63 on the next line is one too many.
  EXPECT_EQ(Variant(-9223372036854775808.0).AsInt64(), INT64_MIN);
  EXPECT_EQ(Raised([] { Variant(9223372036854775808.0).AsInt64(); }), kOverflow);
  EXPECT_EQ(Variant(TDateTime(2.5)).AsInteger(), 2);
  // Raw 25000 is 2.5 and goes to 2; raw 35000 is 3.5 and goes to 4.
  EXPECT_EQ(Variant(Currency::FromRaw(25000)).AsInteger(), 2);
  EXPECT_EQ(Variant(Currency::FromRaw(35000)).AsInteger(), 4);
  EXPECT_EQ(Variant(Currency::FromRaw(-25000)).AsInteger(), -2);
  // -2.5001 is past the tie, so it rounds to the nearer -3 and not to the even -2.
  EXPECT_EQ(Variant(Currency::FromRaw(-25001)).AsInteger(), -3);
  EXPECT_EQ(Variant(StrToBcd("2.5")).AsInteger(), 2);
  // The tie between ...567 and ...568 goes to the even one, as with the doubles.
  EXPECT_EQ(Variant(StrToBcd("12345678901234567.5")).AsInt64(), 12345678901234568);
  EXPECT_EQ(Raised([] { Variant(StrToBcd("1e30")).AsInt64(); }), kOverflow);
  // Fits the unsigned 32-bit source type but not the signed result, whose maximum is 2147483647.
  EXPECT_EQ(Raised([] { Variant(uint32_t{4000000000u}).AsInteger(); }), kOverflow);
  EXPECT_EQ(Raised([] { Variant(1e30).AsCurrency(); }), kOverflow);
  // The value is 12345.5 ten-thousandths, which ends up as 12346.
  EXPECT_EQ(Variant(1.23455).AsCurrency().Raw, 12346);
}

TEST(Variant, BooleansAndText) {
  // True is -1 as a number, in the integer, double and BCD conversions alike.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant(false).AsInteger(), 0);
  EXPECT_EQ(Variant(true).AsDouble(), -1.0);
  EXPECT_EQ(Variant(true).AsString(), "True");
  EXPECT_EQ(Variant(false).AsString(), "False");
  EXPECT_TRUE(Variant("TRUE").AsBoolean());
  EXPECT_TRUE(Variant(" true ").AsBoolean());
  EXPECT_FALSE(Variant("False").AsBoolean());
  // Text may be a truth word in any case, with blanks around it, or a number, where zero is False
  // and anything else True.
  EXPECT_FALSE(Variant("0").AsBoolean());
  EXPECT_TRUE(Variant("2").AsBoolean());
  // Tested against zero without rounding to an integer first, which would turn 0.1 into False.
  EXPECT_TRUE(Variant(0.1).AsBoolean());
  EXPECT_FALSE(Variant(0.0).AsBoolean());
  EXPECT_TRUE(Variant(-3).AsBoolean());
  // Raw 1 is 0.0001, the smallest Currency step, and still counts as True.
  EXPECT_TRUE(Variant(Currency::FromRaw(1)).AsBoolean());
  EXPECT_FALSE(Variant(StrToBcd("0.00")).AsBoolean());
  // Text that is neither a truth word nor a number raises the cast error, not the EConvertError of
  // the numeric conversions.
  EXPECT_EQ(Raised([] { Variant("yes").AsBoolean(); }), CastText("String", "Boolean"));
}

TEST(Variant, NumbersToText) {
  struct Case {
    Variant v;
    const char* text;
  };
  // Doubles get the digits needed to read the same value back, so 0.1 + 0.2 shows its last digit.
  // Fifteen integer digits stay plain, while 1e15 switches to an exponent; on the small side
  // 0.0001 is plain and -1.25e-5 is not. Negative zero loses its sign, and 1.1f prints as a
  // Single, without the digits that widening would add.
  const Case cases[] = {
      {Variant(0.1), "0.1"},
      {Variant(1e20), "1E20"},
      {Variant(1.5e-7), "1.5E-7"},
      {Variant(-1.25e-5), "-1.25E-5"},
      {Variant(0.0001), "0.0001"},
      {Variant(123456789012345.0), "123456789012345"},
      {Variant(1e15), "1E15"},
      {Variant(100.0), "100"},
      {Variant(-0.0), "0"},
      {Variant(0.1 + 0.2), "0.30000000000000004"},
      {Variant(std::nan("")), "NAN"},
      {Variant(-HUGE_VAL), "-INF"},
      {Variant(1.1f), "1.1"},
      {Variant::Decimal(2.5), "2.5"},
      {Variant(Currency::FromRaw(12345)), "1.2345"},
      {Variant(TDateTime(EncodeDate(2024, 3, 5) + EncodeTime(13, 4, 5, 0))), "2024-03-05 13:04:05"},
      {Variant(StrToBcd("-12.34")), "-12.34"},
      {Variant(INT64_MIN), "-9223372036854775808"},
      {Variant(uint32_t{4294967295u}), "4294967295"},
      {Variant(int8_t{-128}), "-128"},
      {Variant(u"abc"), "abc"},
      {Variant::StrArg(u"abc"), "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.AsString(), c.text) << Variant::TypeName(c.v.VType());
  EXPECT_EQ(Variant(12).AsWideString(), u"12");
  // An array has no text form, whatever its elements hold.
  EXPECT_EQ(Raised([] { Variant::ArrayOf({1}).AsString(); }), CastText("Array of Variant", "String"));
}

TEST(Variant, WideTextThroughTheCodePage) {
  // The code page is a global that other tests depend on. The checks in between are EXPECTs, which
  // do not leave the function, so the last line gets to restore it.
  const std::string saved = AnsiCodePage;
  AnsiCodePage = "UTF-8";
  // U+AC00 is EA B0 80 in UTF-8. The literal is split because a hex escape takes in all the hex
  // digits that follow, and the 'a' would become part of \x80.
  EXPECT_EQ(Variant(u"\uAC00a").AsString(),
            "\xEA\xB0\x80"
            "a");
  EXPECT_EQ(Variant("\xEA\xB0\x80"
                    "a")
                .AsWideString(),
            u"\uAC00a");
  // FF cannot occur in UTF-8. It is replaced by U+FFFD instead of raising, and the byte after it
  // still converts.
  EXPECT_EQ(Variant("\xFF"
                    "a")
                .AsWideString(),
            u"\uFFFDa");  // bytes that do not convert
  // Wide and narrow text are compared by content, which here depends on the code page set above.
  EXPECT_TRUE(Variant(u"\uAC00") == Variant("\xEA\xB0\x80"));
  AnsiCodePage = saved;
}

TEST(Variant, AsType) {
  struct Case {
    Variant v;
    TVarType to;
    std::string result;  // "code:text" or the error
  };
  // The number before the colon is the code of the result, so a case proves both type and value:
  // 255 to varByte gives 17:255. Narrow integer targets are checked at their limits, and a
  // negative value overflows the unsigned ones. Null and Empty are valid targets that drop the
  // value.
  const Case cases[] = {
      {Variant(70000), varSmallint, kOverflow},
      {Variant(-32768), varSmallint, "2:-32768"},
      {Variant(255), varByte, "17:255"},
      {Variant(256), varByte, kOverflow},
      {Variant(-1), varByte, kOverflow},
      {Variant(-1), varLongWord, kOverflow},
      {Variant(-129), varShortInt, kOverflow},
      {Variant(65535), varWord, "18:65535"},
      {Variant(4294967295LL), varLongWord, "19:4294967295"},
      {Variant("12"), varInteger, "3:12"},
      {Variant(5), varString, "256:5"},
      {Variant(5), varOleStr, "8:5"},
      {Variant(5), varStrArg, "72:5"},
      {Variant(5), varNull, "1:"},
      {Variant(5), varEmpty, "0:"},
      {Variant(1.23455), varCurrency, "6:1.2346"},
      {Variant("12.34"), varFMTBcd, "272:12.34"},
      {Variant(Currency::FromRaw(123400)), varFMTBcd, "272:12.34"},
      {Variant(StrToBcd("12.345")), varDouble, "5:12.345"},
      {Variant("2024-03-05"), varDate, "7:2024-03-05"},
      {Variant(1e300), varSingle, kOverflow},
      {Variant(0.5), varSingle, "4:0.5"},
      {Variant(2.5), varDecimal, "14:2.5"},
      {Variant(1), varBoolean, "11:True"},
      {Variant(3), varInt64, "20:3"},
      {Variant(5), varDispatch, CastText("Integer", "Dispatch")},
      {Variant(5), varVariant, CastText("Integer", "Variant")},
      {Variant::ArrayOf({1}), 0x2003, CastText("Array of Variant", "Array of Integer")},
  };
  for (const Case& c : cases) {
    // Names the source and target of the case, as many rows share the same expected error.
    SCOPED_TRACE(Variant::TypeName(c.v.VType()) + " -> " + Variant::TypeName(c.to));
    std::string got;
    const std::string err = Raised([&] {
      const Variant r = c.v.AsType(c.to);
      // Uses VarToStr because AsString would raise for the case that converts to Null.
      got = std::to_string(r.VType()) + ":" + VarToStr(r);
    });
    EXPECT_EQ(err.empty() ? got : err, c.result);
  }
  const Variant arr = Variant::ArrayOf({1});
  // An array converts to its own code unchanged, although the last case above refuses another
  // element type.
  EXPECT_TRUE(arr.AsType(arr.VType()) == arr);
}

TEST(Variant, EqualityRules) {
  struct Case {
    Variant a, b;
    bool equal;
  };
  // Null and Empty equal nothing but themselves, not even 0 or empty text. Mixed numeric types
  // compare by value, and text beside a number is read as one; if that fails the two are unequal
  // and nothing is raised. 9007199254740993 is 2^53 + 1, which a double cannot hold, so comparing
  // as doubles would wrongly call it equal to 2^53. Byte and Variant arrays match element by
  // element: 98 is 'b'.
  const Case cases[] = {
      {Variant::Null(), Variant::Null(), true},
      {Variant::Null(), Variant(), false},
      {Variant::Null(), Variant(0), false},
      {Variant::Null(), Variant(""), false},
      {Variant(), Variant(), true},
      {Variant(), Variant(0), false},
      {Variant(), Variant(""), false},
      {Variant(5), Variant(5.0), true},
      {Variant(5), Variant(Currency::FromInt(5)), true},
      {Variant(5), Variant(StrToBcd("5.00")), true},
      {Variant(5), Variant(uint8_t{5}), true},
      {Variant(5LL), Variant(5.0f), true},
      {Variant(Currency::FromRaw(12345)), Variant(StrToBcd("1.2345")), true},
      {Variant(Currency::FromRaw(5000)), Variant(0.5), true},
      {Variant(5), Variant(5.5), false},
      // Integers meet doubles exactly.
      {Variant(9007199254740993LL), Variant(9007199254740992.0), false},
      {Variant(INT64_MAX), Variant(9223372036854775808.0), false},
      {Variant(TDateTime(2.0)), Variant(2), true},
      {Variant(true), Variant(-1), true},
      {Variant(true), Variant(1), false},
      {Variant(true), Variant(true), true},
      {Variant(true), Variant(false), false},
      {Variant("abc"), Variant("abc"), true},
      {Variant("abc"), Variant("ABC"), false},
      {Variant("abc"), Variant(u"abc"), true},
      {Variant("abc"), Variant::StrArg(u"abc"), true},
      {Variant("5"), Variant(5), true},
      {Variant(" 5.0 "), Variant(5), true},
      {Variant("1.2345"), Variant(Currency::FromRaw(12345)), true},
      {Variant("12.340"), Variant(StrToBcd("12.34")), true},
      {Variant("abc"), Variant(5), false},  // does not raise
      {Variant("True"), Variant(true), true},
      {Variant("yes"), Variant(true), false},
      {Variant("2024-03-05"), Variant(TDateTime(EncodeDate(2024, 3, 5))), true},
      {Variant(std::nan("")), Variant(std::nan("")), false},
      {Variant::Opaque(varDispatch), Variant::Opaque(varDispatch), true},
      {Variant::Opaque(varDispatch), Variant::Opaque(varUnknown), false},
      {Variant::Opaque(varDispatch), Variant(0), false},
      {Variant::ArrayOf({1, "x"}), Variant::ArrayOf({1.0, "x"}), true},
      {Variant::ArrayOf({1, "x"}), Variant::ArrayOf({1, "y"}), false},
      {Variant::ArrayOf({1}), Variant::ArrayOf({1, 2}), false},
      {Variant::ArrayOf({1}), Variant(1), false},
      {Variant::ByteArray("ab", 2), Variant::ByteArray("ab", 2), true},
      {Variant::ByteArray("ab", 2), Variant::ByteArray("ac", 2), false},
      {Variant::ByteArray("ab", 2), Variant::ArrayOf({uint8_t{'a'}, 98}), true},
      {Variant::ArrayOf({Variant::ArrayOf({1}), Variant::Null()}),
       Variant::ArrayOf({Variant::ArrayOf({1}), Variant::Null()}), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The type names alone do not identify a row, because several cases share a pair of types, so
    // the index is shown too.
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << Variant::TypeName(c.a.VType()) << " vs "
                                    << Variant::TypeName(c.b.VType()));
    EXPECT_EQ(c.a == c.b, c.equal);
    // Equality has to hold in both directions, whichever operand decides how the other is
    // converted.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  // Same bounds needed, not only the same elements.
  Variant shifted = Variant::CreateArray(1, 1, varVariant);
  // Puts the value 1 at index 1, so this array and ArrayOf({1}) hold the same element under
  // different bounds.
  shifted.PutElement(1, 1);
  EXPECT_FALSE(shifted == Variant::ArrayOf({1}));
}

TEST(Variant, Ordering) {
  struct Case {
    Variant a, b;
    int order;
  };
  // Null sorts before Empty, and Empty before the values, even negative ones. Text against a
  // number is compared as a number, so "10" is above 9; two texts compare by characters, so "10"
  // is below "9" because '1' precedes '9'. Two NaNs give 0 here, although == calls them unequal.
  const Case cases[] = {
      {Variant::Null(), Variant(-5), -1},
      {Variant::Null(), Variant::Null(), 0},
      {Variant::Null(), Variant(), -1},
      {Variant(), Variant(-5), -1},
      {Variant(1), Variant(2), -1},
      {Variant(2.5), Variant(2), 1},
      {Variant(1), Variant(Currency::FromRaw(10001)), -1},
      {Variant(INT64_MAX), Variant(9.3e18), -1},
      {Variant(INT64_MIN), Variant(-9.3e18), 1},
      {Variant("a"), Variant("b"), -1},
      {Variant("b"), Variant("a"), 1},
      {Variant("\xE0"), Variant("a"), 1},  // bytes compare unsigned
      {Variant("10"), Variant(9), 1},      // the text reads as a number
      {Variant(9), Variant("10"), -1},
      {Variant("10"), Variant("9"), -1},  // texts stay texts
      {Variant(false), Variant(true), -1},
      {Variant(StrToBcd("-0.5")), Variant(0), -1},
      {Variant(StrToBcd("0.1")), Variant(0.1), 0},
      {Variant(std::nan("")), Variant(1e308), 1},  // NaN sorts after the numbers
      {Variant(std::nan("")), Variant(std::nan("")), 0},
      {Variant(TDateTime(EncodeDate(2024, 3, 5))), Variant("2024-03-04"), 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    EXPECT_EQ(Variant::Compare(c.a, c.b), c.order);
    // Swapping the operands must flip the sign; a sort built on Compare needs this to give a
    // consistent order.
    EXPECT_EQ(Variant::Compare(c.b, c.a), -c.order);
  }
  // Unlike ==, which answers false, Compare raises when the text cannot be read as a number,
  // because no order could be given.
  EXPECT_EQ(Raised([] { Variant::Compare(Variant("abc"), Variant(1)); }),
            "EConvertError: 'abc' is not a valid floating point value");
  // Arrays have equality but no order, so even identical ones raise.
  EXPECT_EQ(Raised([] { Variant::Compare(Variant::ArrayOf({1}), Variant::ArrayOf({1})); }),
            CastText("Array of Variant", "Array of Variant"));
  EXPECT_EQ(Raised([] { Variant::Compare(Variant::Opaque(varDispatch), Variant(1)); }),
            CastText("Dispatch", "Integer"));
  // Against a date the text is read as a date, so the error speaks of date and time.
  EXPECT_EQ(Raised([] { Variant::Compare(Variant("x"), Variant(TDateTime(1))); }),
            "EConvertError: 'x' is not a valid date and time");
}

TEST(Variant, TypedArrays) {
  // Both bounds are inclusive: 1 to 3 makes three elements.
  Variant a = VarArrayCreate(1, 3, varInteger);
  EXPECT_EQ(a.VType(), varArray | varInteger);
  EXPECT_EQ(VarArrayLowBound(a), 1);
  EXPECT_EQ(VarArrayHighBound(a), 3);
  EXPECT_EQ(a.ElementCount(), 3);
  EXPECT_EQ(a.ElementType(), varInteger);
  EXPECT_EQ(a.GetElement(2).VType(), varInteger);  // elements start as the type's zero
  EXPECT_EQ(a.GetElement(2).AsInteger(), 0);

  // A value is converted to the element type as it is stored: the text "7" becomes the integer 7,
  // and 2.5 becomes 2 by the half-to-even rule.
  a.PutElement(1, "7");
  a.PutElement(2, 2.5);
  EXPECT_EQ(a.GetElement(1).VType(), varInteger);
  EXPECT_EQ(a.GetElement(1).AsInteger(), 7);
  EXPECT_EQ(a.GetElement(2).AsInteger(), 2);
  EXPECT_EQ(Raised([&] { a.PutElement(3, "x"); }), "EConvertError: 'x' is not a valid integer value");
  // A typed element cannot hold Null, so storing it fails like any other conversion of Null to an
  // integer.
  EXPECT_EQ(Raised([&] { a.PutElement(3, Variant::Null()); }), CastText("Null", "Integer"));
  // Indexes are checked against the array's own bounds, so 0 is invalid in an array that starts at
  // 1.
  EXPECT_EQ(Raised([&] { a.GetElement(0); }), "EVariantError: Variant array index out of bounds");
  EXPECT_EQ(Raised([&] { a.GetElement(4); }), "EVariantError: Variant array index out of bounds");
  EXPECT_EQ(Raised([&] { a.PutElement(4, 1); }), "EVariantError: Variant array index out of bounds");
  EXPECT_EQ(Raised([] { Variant(1).LowBound(); }), "EVariantError: Variant is not an array");
  EXPECT_EQ(Raised([] { Variant(1).GetElement(0); }), "EVariantError: Variant is not an array");

  Variant s = VarArrayCreate(0, 1, varOleStr);
  s.PutElement(0, 12);
  EXPECT_EQ(s.GetElement(0).VType(), varOleStr);
  // The number was turned into wide text when it was stored; WideRef reads that text without a
  // further conversion.
  EXPECT_EQ(s.GetElement(0).WideRef(), u"12");

  // Elements of an array of Variant keep their own type.
  Variant v = VarArrayOf({1.5f, "x", Variant::Null()});
  EXPECT_EQ(v.GetElement(0).VType(), varSingle);
  // A slot that held text takes a Currency without converting it, in contrast to the typed arrays
  // above.
  v.PutElement(1, Currency::FromRaw(1));
  EXPECT_EQ(v.GetElement(1).VType(), varCurrency);
  EXPECT_TRUE(v.GetElement(2).IsNull());

  // Any bounds, including negative ones and the empty array.
  Variant neg = VarArrayCreate(-2, 0, varVariant);
  neg.PutElement(-2, "first");
  EXPECT_EQ(neg.GetElement(-2).AsString(), "first");
  // An element that was never assigned is Empty in an array of Variant, not a typed zero.
  EXPECT_TRUE(neg.GetElement(0).IsEmpty());
  // A high bound one below the low bound is the valid way to ask for no elements; 5 to 3 further
  // down is refused.
  const Variant none = VarArrayCreate(5, 4, varVariant);
  EXPECT_EQ(none.ElementCount(), 0);
  EXPECT_THROW(none.GetElement(5), EVariantError);
  EXPECT_TRUE(VarArrayOf({}).IsArray());
  // ArrayOf starts at 0, so with no elements the high bound is -1.
  EXPECT_EQ(VarArrayOf({}).HighBound(), -1);
  EXPECT_EQ(Raised([] { VarArrayCreate(5, 3, varVariant); }), "EVariantError: Error creating variant or safe array");
  // These bounds span 2^32 elements, a count that does not fit in 32 bits.
  EXPECT_THROW(VarArrayCreate(INT32_MIN, INT32_MAX, varByte), EVariantError);
  // Empty is no element type, and neither is a code that already carries the array flag.
  EXPECT_THROW(VarArrayCreate(0, 1, varEmpty), EVariantError);
  EXPECT_THROW(VarArrayCreate(0, 1, varArray | varByte), EVariantError);
  // Codes without a value in this build hold placeholders that refuse conversion.
  const Variant d = VarArrayCreate(0, 0, varDispatch);
  EXPECT_EQ(d.GetElement(0).VType(), varDispatch);
}

TEST(Variant, ByteArrays) {
  const uint8_t bytes[] = {1, 2, 3};
  Variant b = Variant::ByteArray(bytes, 3);
  EXPECT_TRUE(b.IsByteArray());
  EXPECT_EQ(b.LowBound(), 0);
  EXPECT_EQ(b.HighBound(), 2);
  // ArrayData points at the bytes themselves, in index order from the low bound.
  EXPECT_EQ(kvtest::ToHex(b.ArrayData(), 3), "01 02 03");
  EXPECT_EQ(b.GetElement(1).VType(), varByte);
  EXPECT_EQ(b.GetElement(1).AsInteger(), 2);
  // Elements go through the varByte conversion: 255 is stored as FF, and the text "16" as hex 10.
  b.PutElement(0, 255);
  b.PutElement(1, "16");
  b.ArrayData()[2] = 0x7F;  // the data is the array's own storage
  EXPECT_EQ(kvtest::ToHex(b.ArrayData(), 3), "FF 10 7F");
  EXPECT_EQ(b.GetElement(2).AsInteger(), 0x7F);
  // Neither 256 nor -1 is cut down to a byte; both raise.
  EXPECT_EQ(Raised([&] { b.PutElement(0, 256); }), kOverflow);
  EXPECT_EQ(Raised([&] { b.PutElement(0, -1); }), kOverflow);
  EXPECT_EQ(Raised([&] { b.GetElement(3); }), "EVariantError: Variant array index out of bounds");

  // A null pointer with length 0 is a valid way to make an empty byte array, which in turn reports
  // null as its data.
  const Variant empty = Variant::ByteArray(nullptr, 0);
  EXPECT_TRUE(empty.IsByteArray());
  EXPECT_EQ(empty.HighBound(), -1);
  EXPECT_EQ(empty.ArrayData(), nullptr);
  EXPECT_EQ(Variant::ByteArray(std::vector<uint8_t>{9, 8}).ElementCount(), 2);
  // Creating an array of varByte gives the same kind of value as ByteArray, with raw access and
  // the bytes set to zero.
  EXPECT_EQ(VarArrayCreate(0, 3, varByte).VType(), 0x2011);
  EXPECT_EQ(kvtest::ToHex(VarArrayCreate(0, 1, varByte).ArrayData(), 2), "00 00");
  // An array of Variant has no plain bytes to point at, so raw access raises, as it does for a
  // value that is no array.
  EXPECT_THROW(Variant::ArrayOf({1}).ArrayData(), EVariantError);
  EXPECT_THROW(Variant(1).ArrayData(), EVariantError);
}

TEST(Variant, ValueSemantics) {
  // Copies of arrays are deep, nested arrays included.
  Variant inner = VarArrayOf({1, 2});
  Variant outer = VarArrayOf({inner, "x"});
  Variant copy = outer;
  // This is a copy of the inner array. Changing it leaves copy untouched until PutElement stores
  // it back.
  Variant nested = copy.GetElement(0);
  nested.PutElement(0, 99);
  copy.PutElement(0, nested);
  // The original keeps its 1 while the copy has 99, so the two share no nested storage.
  EXPECT_EQ(outer.GetElement(0).GetElement(0).AsInteger(), 1);
  EXPECT_EQ(copy.GetElement(0).GetElement(0).AsInteger(), 99);

  Variant bytes = Variant::ByteArray("abc", 3);
  Variant bytesCopy = bytes;
  // Writes straight into the copy's bytes, which would show in the original if the storage were
  // shared.
  bytesCopy.ArrayData()[0] = 'z';
  EXPECT_EQ(bytes.ArrayData()[0], 'a');

  // Moves leave the source Empty and keep the storage.
  std::string big(1000, 'q');
  // A thousand characters do not fit into a string's internal buffer, so the text is on the heap
  // and its address can show whether a move copied it.
  Variant s(std::move(big));
  const char* data = s.StringRef().data();
  Variant moved = std::move(s);
  // The same address means that both moves passed the buffer on.
  EXPECT_EQ(moved.StringRef().data(), data);
  EXPECT_TRUE(s.IsEmpty());  // NOLINT(bugprone-use-after-move)
  Variant arr = VarArrayOf({1});
  Variant target = Variant::ByteArray("x", 1);
  // The target holds a byte array before this, so the move must release one kind of storage and
  // take over another.
  target = std::move(arr);
  EXPECT_TRUE(arr.IsEmpty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.GetElement(0).AsInteger(), 1);

  // Assigning across kinds resets what the old value held.
  Variant x("text");
  x = Variant(StrToBcd("1.5"));
  EXPECT_EQ(x.AsString(), "1.5");
  x = Variant(3);
  EXPECT_EQ(x.AsString(), "3");
  // StringRef gives access to stored text and does not convert, so it raises on an integer where
  // AsString would work.
  EXPECT_THROW(x.StringRef(), EVariantTypeCastError);
  x = Variant(u"w");
  EXPECT_EQ(x.WideRef(), u"w");
  x = x;  // self-assignment
  EXPECT_EQ(x.WideRef(), u"w");

  // An element assigned over its own array, and an array put into itself.
  Variant self = VarArrayOf({VarArrayOf({5}), 2});
  // The new value comes out of the array being replaced, so it must outlive the release of the old
  // contents.
  self = self.GetElement(0);
  EXPECT_EQ(self.GetElement(0).AsInteger(), 5);
  Variant ring = VarArrayOf({1});
  // Stores a copy of ring as it was before the call. The result is one level deeper, {{1}}, and
  // not an array that contains itself.
  ring.PutElement(0, ring);
  EXPECT_EQ(ring.GetElement(0).GetElement(0).AsInteger(), 1);
  const Variant& firstOfRing = ring;
  Variant holder = VarArrayOf({firstOfRing});
  // Without care a self-move would empty the source after taking from it, and the value would be
  // lost.
  holder = std::move(holder);  // self-move keeps the value
  EXPECT_TRUE(holder.IsArray());
}

TEST(Variant, BcdValues) {
  TBcd bad{};
  bad.Precision = 2;
  // Each byte holds two decimal digits. The low half here is A, which is no digit, and a precision
  // of 2 makes it count, so the constructor refuses the value.
  bad.Fraction[0] = 0x1A;
  EXPECT_THROW(Variant{bad}, EConvertError);
  const Variant b(StrToBcd("12.34"));
  // 12.34 has two decimals and Currency four, so the raw value is 12.34 times 10000.
  EXPECT_EQ(b.AsCurrency().Raw, 123400);
  EXPECT_EQ(b.AsDouble(), 12.34);
  EXPECT_EQ(b.AsInteger(), 12);
  EXPECT_EQ(BcdToStr(Variant(2.5).AsBcd()), "2.5");
  // The smallest 64-bit integer has no positive counterpart in its type, so a conversion that
  // simply negates it would go wrong here.
  EXPECT_EQ(BcdToStr(Variant(INT64_MIN).AsBcd()), "-9223372036854775808");
  EXPECT_EQ(BcdToStr(Variant(true).AsBcd()), "-1");
  // 1e30 fits into a BCD value but is far beyond the range of Currency.
  EXPECT_EQ(Raised([] { Variant(StrToBcd("1e30")).AsCurrency(); }), kOverflow);
}
