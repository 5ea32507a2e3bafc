#pragma once
// Byte strings and wide strings of the platform. An ANSI string is a run of
// bytes in the process's ANSI code page (setting AnsiCodePage); wide strings
// are UTF-16. Name comparisons fold ASCII letters only.
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

using AnsiString = std::string;
using WideString = std::u16string;

// Process setting: the iconv name of the ANSI code page (default "CP949").
// Set once at start-up, before any text is converted.
extern std::string AnsiCodePage;
// Process setting: the iconv name of the OEM code page, the one of console
// text and of dBASE files (default "CP949", the same as AnsiCodePage).
extern std::string OemCodePage;

// Conversions through iconv; characters that the target cannot hold become '?'.
WideString AnsiToWide(std::string_view s);
WideString AnsiToWide(std::string_view s, const std::string& codePage);
AnsiString WideToAnsi(std::u16string_view s);
AnsiString WideToAnsi(std::u16string_view s, const std::string& codePage);
// Strict WideToAnsi into the process code page: false, with out untouched,
// when the text holds a character the code page lacks or an unpaired
// surrogate; Missing is the first of them. Text on its way in takes this
// road, so that nothing is silently turned into '?'.
bool TryWideToAnsi(std::u16string_view s, AnsiString& out, char32_t& Missing);
// "U+00E9", "U+1F600": a character's name in error texts.
std::string CharCodeText(char32_t c);
// ANSI -> OEM code page; the bytes unchanged while both name one code page.
AnsiString AnsiToOem(std::string_view s);
// The number of a code page from its iconv name ("CP437", "WINDOWS-1252",
// "IBM850", "UTF-8" = 65001); 0 when the name carries none.
int CodePageNumber(std::string_view codePage);
// A text our sources hold as CP949 bytes (the Korean messages and captions)
// in the process code page: the bytes as they are while that is CP949.
AnsiString Cp949ToAnsi(std::string_view cp949);
// UTF-8 <-> ANSI, for texts written in our sources (the Korean messages).
AnsiString Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);
// Strict conversion between two code pages (iconv names): false, with out
// untouched, for a sequence invalid in `from` or a character `to` lacks.
bool TryConvertCodePage(std::string_view s, const std::string& from, const std::string& to, std::string& out);

// printf-style formatting ("%d", "%s", "%.4X", ...).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ASCII case folding and comparisons.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);  // <0, 0, >0 ignoring ASCII case
int CompareStr(std::string_view a, std::string_view b);   // <0, 0, >0 byte-wise
bool StartsText(std::string_view prefix, std::string_view s);

// Identifiers: a letter or '_' followed by letters, digits and '_'.
inline bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
inline bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsValidIdent(std::string_view s);

std::string Trim(std::string_view s);           // drops bytes <= ' ' at both ends
std::string_view TrimView(std::string_view s);  // the same, without a copy
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
std::string QuotedStr(std::string_view s, char quote = '\'');  // doubles inner quotes
// Reads a quoted text from the start of s (after optional spaces); advances pos.
std::string ExtractQuotedStr(std::string_view s, size_t& pos, char quote = '\'');
std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Numbers as text. Conversion errors raise EConvertError with the platform's
// texts ("'%s' is not a valid integer value", "'%s' is not a valid floating point value").
std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int digits);  // upper-case, at least `digits` digits
int32_t StrToInt(std::string_view s);          // also "$1F" hexadecimal
int32_t StrToIntDef(std::string_view s, int32_t def);
int64_t StrToInt64(std::string_view s);
int64_t StrToInt64Def(std::string_view s, int64_t def);
bool TryStrToInt64(std::string_view s, int64_t& out);
// Decimal digits only: the syntax above without "$"/"0x".
bool TryDecimalStrToInt64(std::string_view s, int64_t& out);
// The platform's general float form: the shortest digits that read back to
// the same value (at most 17), plain for decimal exponents -4..14 ("0.0001",
// "100000000000000"), else mantissa "E" exponent ("1E-5", "1.5E20"); "NAN",
// "INF", "-INF". '.' is the decimal separator.
std::string FloatToStr(double v);
// The same form with the digits a Single needs (1.1f gives "1.1").
std::string SingleToStr(float v);
// [blanks] [sign] digits [. digits] [E [sign] digits] [blanks]; out of range is an error.
double StrToFloat(std::string_view s);
bool TryStrToFloat(std::string_view s, double& out);
// True when s has StrToFloat's syntax, whether or not its value fits a double.
bool IsFloatText(std::string_view s);

// File names: both '/' and '\' separate folders.
std::string ExtractFileName(std::string_view path);
std::string ExtractFilePath(std::string_view path);  // with the trailing separator
std::string ExtractFileExt(std::string_view path);   // with the dot, "" when none
std::string ChangeFileExt(std::string_view path, std::string_view ext);
std::string IncludeTrailingPathDelimiter(std::string_view path);

}  // namespace kv
