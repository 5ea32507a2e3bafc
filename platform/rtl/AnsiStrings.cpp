/*
 * Converts text between code pages, UTF-8 and UTF-16 and supplies string, number and file name
 * helpers. Conversions pass through UTF-32 code points, which a Decode function makes and an
 * Encode function writes out, while TryConvertCodePage goes from page to page directly. Code page
 * work uses iconv handles cached per thread, and functions without a page argument read
 * AnsiCodePage at the time of the call. The plain converters put a replacement where a character
 * does not fit, whereas TryWideToAnsi and TryConvertCodePage report failure and leave their output
 * as it was. Number parsing does not depend on the process locale.
 */
#include "platform/rtl/AnsiStrings.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <map>
#include <utility>

#include "platform/rtl/Exceptions.h"

namespace kv {

// Read without a lock on each conversion, so both names are to be set before other threads convert
// text. They have to be names that iconv knows.
std::string AnsiCodePage = "CP949";
std::string OemCodePage = "CP949";

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Formatting runs twice, first to measure and then to write, and a va_list cannot be walked
  // twice, hence the copy.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // Zero is an empty result and a negative count a formatting error; both give an empty string.
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // The extra byte is for the terminator, which lands on the string's own. For "%d" with 123, n
    // is 3 and the limit 4.
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  }
  va_end(args);
  return out;
}

// ---------------------------------------------------------------------------
// Code pages

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// The byte order is named so that iconv writes no byte order mark; AppendUtf32 and EncodeAnsi rely
// on the low byte coming first.
constexpr const char* kUtf32 = "UTF-32LE";

// iconv handles are not thread-safe, so each thread keeps its own, opened on
// first use and closed when the thread ends.
class IconvCache {
public:
  ~IconvCache() {
    for (auto& [key, cd] : handles_) iconv_close(cd);
  }

  // The cache keeps ownership, so callers must not close the handle. Calls for the same pair on
  // one thread share it, and a conversion has to be finished before the next one asks for it.
  iconv_t Get(const std::string& from, const std::string& to) {
    auto key = std::make_pair(from, to);
    auto it = handles_.find(key);
    if (it == handles_.end()) {
      // iconv_open takes the target first, the reverse of the key's order. A failed open is not
      // stored, so a later call tries again.
      iconv_t cd = iconv_open(to.c_str(), from.c_str());
      if (cd == reinterpret_cast<iconv_t>(-1))
        throw EConvertError(
            Format("Code page conversion from '%s' to '%s' is not available", from.c_str(), to.c_str()));
      it = handles_.emplace(std::move(key), cd).first;
    }
    iconv(it->second, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return it->second;
  }

private:
  std::map<std::pair<std::string, std::string>, iconv_t> handles_;
};

thread_local IconvCache tlsIconv;

void AppendUtf32(std::u32string& out, const char* bytes, size_t n) {
  for (size_t i = 0; i + 4 <= n; i += 4) {
    auto b = reinterpret_cast<const unsigned char*>(bytes + i);
    // The top byte is widened to unsigned first, as shifting 0x80 or more by 24 would overflow a
    // signed int. The bytes 00 AC 00 00 give U+AC00.
    out.push_back(static_cast<char32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24)));
  }
}

// Bytes in `codePage` -> code points; bytes that do not form a character
// become U+FFFD, one per offending byte, and conversion goes on after them.
std::u32string DecodeAnsi(std::string_view s, const std::string& codePage) {
  std::u32string out;
  if (s.empty()) return out;
  out.reserve(s.size());
  iconv_t cd = tlsIconv.Get(codePage, kUtf32);
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size();
  char buf[1024];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    // Saved at once, because growing the output may change errno.
    int err = errno;
    AppendUtf32(out, buf, sizeof buf - oLeft);
    if (rc != static_cast<size_t>(-1)) continue;
    // The buffer was full; its content has been taken over above, so the loop goes on with an
    // empty one.
    if (err == E2BIG) continue;
    // EILSEQ (invalid sequence) or EINVAL (incomplete at the end): skip one
    // byte so that every failure consumes input.
    out.push_back(kReplacement);
    ++in;
    --inLeft;
    // Drops state left by the bad sequence before the next byte is read. In CP949 the bytes 41 FF
    // 42 come out as A, U+FFFD, B.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

// Code points -> bytes in `codePage`; characters it cannot hold become '?',
// or, with `missing` given, stop the conversion: false, and *missing is the
// first such character.
bool EncodeAnsi(const std::u32string& text, const std::string& codePage, std::string& out, char32_t* missing) {
  out.clear();
  if (text.empty()) return true;
  out.reserve(text.size());
  std::string in32;
  in32.reserve(text.size() * 4);
  for (char32_t c : text) {
    // Surrogates and values past U+10FFFF are not valid UTF-32 and iconv would refuse them.
    // Without missing they go in as U+FFFD, which ends as '?' in a page that lacks it.
    const bool bad = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
    if (bad && missing) {
      *missing = c;
      return false;
    }
    uint32_t v = bad ? kReplacement : c;
    // Low byte first, to match kUtf32; four bytes per character also let a byte offset be turned
    // back into an index of text.
    for (int k = 0; k < 4; ++k) in32.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  iconv_t cd = tlsIconv.Get(kUtf32, codePage);
  char* in = in32.data();
  size_t inLeft = in32.size();
  char buf[1024];
  while (inLeft > 0) {
    // Small pieces: glibc re-converts the piece to locate a failure, so a
    // text full of unconvertible characters would otherwise cost quadratic time.
    size_t piece = inLeft < 256 ? inLeft : 256;
    // For the call inLeft counts what lies beyond the piece, and the unconverted rest is added
    // back after it. With 300 bytes and a failure after 100, inLeft goes to 44, piece to 156 and
    // the sum to 200. As 256 is a multiple of 4, no character is cut.
    inLeft -= piece;
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t rc = iconv(cd, &in, &piece, &o, &oLeft);
    int err = errno;
    out.append(buf, sizeof buf - oLeft);
    inLeft += piece;
    if (rc != static_cast<size_t>(-1) || err == E2BIG) continue;
    // The input is valid UTF-32, so a failure is a character the target lacks.
    if (missing) {
      *missing = text[static_cast<size_t>(in - in32.data()) / 4];
      return false;
    }
    out.push_back('?');
    in += 4;
    inLeft -= 4;
  }
  // Return a stateful encoding to its initial shift state.
  char* o = buf;
  size_t oLeft = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &oLeft);
  out.append(buf, sizeof buf - oLeft);
  return true;
}

std::string EncodeAnsi(const std::u32string& text, const std::string& codePage) {
  std::string out;
  // Without missing there is no failing path, so the result needs no check.
  EncodeAnsi(text, codePage, out, nullptr);
  return out;
}

// An unpaired surrogate decodes as itself (a code point no code page holds),
// so that a strict encoder can name it; EncodeAnsi writes it as '?'.
std::u32string DecodeUtf16(std::u16string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    // A high half counts as a pair just when a low half follows. D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200, which is U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

WideString EncodeUtf16(const std::u32string& s) {
  WideString out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Reverses the pair arithmetic of DecodeUtf16: U+1F600 less 0x10000 is 0xF600, split into 0x3D
    // and 0x200. A lone surrogate takes the other branch unchanged, so it survives the way there
    // and back.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Ill-formed UTF-8 (stray bytes, overlong forms, surrogates, truncation)
// yields U+FFFD per maximal bad prefix, as the Unicode standard recommends.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len;
    char32_t cp;
    // Range allowed for the next continuation byte. Some lead bytes narrow it for the first one,
    // which rules out bad sequences before they are complete.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out, since they could start nothing but overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      // E0 followed by less than A0 would be overlong; ED followed by more than 9F would be a
      // surrogate.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      // F0 followed by less than 90 would be overlong; F4 followed by more than 8F would pass
      // U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(s[j]);
      // The offending byte is not consumed: j stays on it and the outer loop reads it afresh. E2
      // 82 41 therefore gives U+FFFD and then A.
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
      // Six bits are added per byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(ok ? cp : kReplacement);
    i = j;
  }
  return out;
}

std::string EncodeUtf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Surrogates have no valid UTF-8 form, so an unpaired one from DecodeUtf16 would be written as
    // U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // U+20AC splits into 2, 2 and 0x2C and is written as E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

WideString AnsiToWide(std::string_view s, const std::string& codePage) { return EncodeUtf16(DecodeAnsi(s, codePage)); }

WideString AnsiToWide(std::string_view s) { return AnsiToWide(s, AnsiCodePage); }

AnsiString WideToAnsi(std::u16string_view s, const std::string& codePage) {
  return EncodeAnsi(DecodeUtf16(s), codePage);
}

AnsiString WideToAnsi(std::u16string_view s) { return WideToAnsi(s, AnsiCodePage); }

AnsiString Utf8ToAnsi(std::string_view utf8) { return EncodeAnsi(DecodeUtf8(utf8), AnsiCodePage); }

bool TryWideToAnsi(std::u16string_view s, AnsiString& out, char32_t& Missing) {
  // Encoded into a local, so out keeps its old text when a character is missing.
  std::string result;
  if (!EncodeAnsi(DecodeUtf16(s), AnsiCodePage, result, &Missing)) return false;
  out = std::move(result);
  return true;
}

std::string AnsiToUtf8(std::string_view ansi) { return EncodeUtf8(DecodeAnsi(ansi, AnsiCodePage)); }

AnsiString Cp949ToAnsi(std::string_view cp949) {
  // With the same page the bytes are passed on unread, so malformed ones stay as they are instead
  // of being replaced.
  if (CodePageNumber(AnsiCodePage) == 949) return AnsiString(cp949);
  return EncodeAnsi(DecodeAnsi(cp949, "CP949"), AnsiCodePage);
}

// Four digits at least and more where needed: "U+0041", "U+1F600".
std::string CharCodeText(char32_t c) { return "U+" + IntToHex(c, 4); }

int CodePageNumber(std::string_view codePage) {
  const std::string name = UpperCase(codePage);
  if (name == "UTF-8" || name == "UTF8") return 65001;
  // The first prefix that fits decides, so "IBM-" has to stand before "IBM", which would leave
  // "-437" and yield 0. "windows-1252" gives 1252.
  for (std::string_view prefix : {"WINDOWS-", "CP", "IBM-", "IBM", "MS"}) {
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    // Five digits at the utmost keep std::stoi within int. 0 stands for a name without a usable
    // number.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return 0;
    return std::stoi(std::string(digits));
  }
  return 0;
}

AnsiString AnsiToOem(std::string_view s) {
  const int ansi = CodePageNumber(AnsiCodePage);
  // Two names may mean one page, as CP949 and MS949 do. A number of 0 is excluded, or two
  // different unknown names would pass as equal.
  if (SameText(AnsiCodePage, OemCodePage) || (ansi != 0 && ansi == CodePageNumber(OemCodePage))) return AnsiString(s);
  return EncodeAnsi(DecodeAnsi(s, AnsiCodePage), OemCodePage);
}

bool TryConvertCodePage(std::string_view s, const std::string& from, const std::string& to, std::string& out) {
  std::string result;
  result.reserve(s.size() + s.size() / 2);
  // Throws EConvertError when iconv lacks the pair; false is kept for text that does not convert.
  iconv_t cd = tlsIconv.Get(from, to);
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size();
  char buf[1024];
  for (;;) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    // Once the input is through, a call without input ends a stateful
    // target's shift state.
    const bool flush = inLeft == 0;
    const size_t rc = flush ? iconv(cd, nullptr, nullptr, &o, &oLeft) : iconv(cd, &in, &inLeft, &o, &oLeft);
    const int err = errno;
    result.append(buf, sizeof buf - oLeft);
    if (rc == static_cast<size_t>(-1)) {
      // A full buffer is not a failure; the next round continues, or repeats the flush if that was
      // what ran out of room.
      if (err == E2BIG) continue;
      return false;  // a sequence invalid in `from`, or a character `to` lacks
    }
    // A positive count from iconv means that characters were replaced by similar ones, which a
    // strict conversion must refuse.
    if (rc != 0) return false;  // converted, but not reversibly
    if (flush) break;
  }
  out = std::move(result);
  return true;
}

// ---------------------------------------------------------------------------
// Case and comparison

namespace {

inline unsigned char Up(char c) {
  // The unsigned value makes bytes from 0x80 up compare above ASCII in CompareText, not below it.
  auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 32) : u;
}

// Control characters and the null byte count as blank too. Without the cast, bytes from 0x80 up
// would be negative where char is signed and would be trimmed as well.
inline bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Letters are compared as capitals, so '_' sorts after them. The sign of the result carries
    // the order, not its size; on equal beginnings the shorter text comes first.
    int d = Up(a[i]) - Up(b[i]);
    if (d) return d;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int CompareStr(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Case counts here: "a" against "B" gives 97 - 66, above zero, while CompareText gives 65 -
    // 66, below it.
    int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    if (d) return d;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The length test settles unequal texts without looking at their characters.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

bool StartsText(std::string_view prefix, std::string_view s) {
  // An empty prefix fits whatever text is given.
  return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  // The result points into the caller's text and must not outlive it.
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlankChar(s[i])) ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsBlankChar(s[n - 1])) --n;
  return std::string(s.substr(0, n));
}

std::string QuotedStr(std::string_view s, char quote) {
  std::string r;
  r.reserve(s.size() + 2);
  r.push_back(quote);
  for (char c : s) {
    r.push_back(c);
    // A quote inside is doubled, so that ExtractQuotedStr can tell it from the closing one: it's
    // becomes 'it''s'.
    if (c == quote) r.push_back(quote);
  }
  r.push_back(quote);
  return r;
}

std::string ExtractQuotedStr(std::string_view s, size_t& pos, char quote) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  std::string r;
  // Without an opening quote the result is empty and pos stays at the first character that is not
  // a space.
  if (pos >= s.size() || s[pos] != quote) return r;
  ++pos;
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == quote) {
      // A doubled quote stands for one; a single one ends the text with pos just behind it. From
      // 'a''b',c at 0 the result is a'b and pos is 6.
      if (pos < s.size() && s[pos] == quote) {
        r.push_back(quote);
        ++pos;
      } else {
        return r;
      }
    } else {
      r.push_back(c);
    }
  }
  return r;  // no closing quote: the text up to the end
}

std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty search text would be found at the same place again and again and the loop would not
  // end.
  if (from.empty()) return std::string(s);
  std::string r;
  r.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    r.append(s.substr(pos, hit - pos));
    r.append(to);
    // The search goes on behind the match, so inserted text is not searched: "aaa" with "aa"
    // replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  r.append(s.substr(pos));
  return r;
}

// ---------------------------------------------------------------------------
// Numbers

std::string IntToStr(int64_t v) { return std::to_string(v); }

std::string IntToHex(uint64_t v, int digits) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  // The body runs once even for 0, which gives "0". Zeros are padded up to digits but longer
  // values are not cut: 255 with 4 gives "00FF".
  do {
    r.insert(r.begin(), hex[v & 15]);
    v >>= 4;
  } while (v);
  if (digits > 32) digits = 32;
  if (static_cast<int>(r.size()) < digits) r.insert(0, static_cast<size_t>(digits) - r.size(), '0');
  return r;
}

namespace {

// The platform's integer syntax: leading blanks, an optional sign, then
// decimal digits or "$"/"0x" and hexadecimal digits, and nothing after them.
// Decimal values must fit [min, max]; hexadecimal ones are bit patterns of
// the type's width (so "$FFFFFFFF" reads as -1 for 32 bits, as IntToHex of a
// negative value writes it).
bool ParseInt(std::string_view s, int bits, bool allowHex, int64_t& out) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  bool hex = false;
  if (allowHex && i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (allowHex && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Nothing after the sign or the hex mark, as in "", "-" or "$", is not a number.
  if (i >= s.size()) return false;
  uint64_t v = 0;
  if (hex) {
    // Shifting by the full 64 bits is undefined, so that width gets its mask in another way.
    uint64_t maxPattern = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      // Tested before the shift: with more than 0x0FFFFFFF in 32 bits, one more digit would push
      // bits out. Leading zeros do no harm.
      if (v > (maxPattern >> 4)) return false;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    // Reinterpret the pattern in the type's width, then apply the sign.
    if (bits == 32) {
      auto u = static_cast<uint32_t>(v);
      // The sign is applied in unsigned arithmetic, where wrapping is defined: "-$1" becomes
      // 0xFFFFFFFF and so -1.
      out = static_cast<int32_t>(neg ? 0u - u : u);
    } else {
      out = static_cast<int64_t>(neg ? 0 - v : v);
    }
    return true;
  }
  // The negative side reaches one further than the positive, so the limit on the magnitude depends
  // on the sign.
  uint64_t limit = bits == 64 ? (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)
                              : (neg ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1);
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Asks whether v * 10 + d would pass the limit without computing it. For "2147483648" in 32
    // bits, v is 214748364 and (2147483647 - 8) / 10 is 214748363, so it fails; with a minus sign
    // the bound is 214748364 and it passes.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negated while unsigned, since the magnitude of the smallest value does not fit the signed
  // type.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

[[noreturn]] void IntError(std::string_view s) {
  // The precision limits the read to the view, which need not end in a null byte.
  throw EConvertError(Format("'%.*s' is not a valid integer value", static_cast<int>(s.size()), s.data()));
}

[[noreturn]] void FloatError(std::string_view s) {
  throw EConvertError(Format("'%.*s' is not a valid floating point value", static_cast<int>(s.size()), s.data()));
}

locale_t CLocale() {
  // Created on first use and kept until the process ends, so that strtod_l takes '.' as the
  // decimal point whatever locale is set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

int32_t StrToInt(std::string_view s) {
  int64_t v;
  if (!ParseInt(s, 32, true, v)) IntError(s);
  return static_cast<int32_t>(v);
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
  int64_t v;
  // Overflow counts as failure like bad syntax does, and also gives def.
  return ParseInt(s, 32, true, v) ? static_cast<int32_t>(v) : def;
}

int64_t StrToInt64(std::string_view s) {
  int64_t v;
  if (!ParseInt(s, 64, true, v)) IntError(s);
  return v;
}

int64_t StrToInt64Def(std::string_view s, int64_t def) {
  int64_t v;
  return ParseInt(s, 64, true, v) ? v : def;
}

bool TryStrToInt64(std::string_view s, int64_t& out) {
  int64_t v;
  if (!ParseInt(s, 64, true, v)) return false;
  out = v;
  return true;
}

bool TryDecimalStrToInt64(std::string_view s, int64_t& out) {
  int64_t v;
  // Hexadecimal is turned off, so "$10" and "0x10" are refused.
  if (!ParseInt(s, 64, false, v)) return false;
  out = v;
  return true;
}

namespace {

// The shortest digits that read back as the same F, laid out in the general form.
template <typename F>
std::string GeneralFloatText(F v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  // Negative zero equals 0 as well and loses its sign here.
  if (v == 0) return "0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-1.25e-05"
  const bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const size_t ePos = sci.find('e');
  std::string digits;
  // Without the point the digits read as d.ddd times ten to the exponent, and the point can be set
  // anew below.
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits.push_back(c);
  const int exponent = std::atoi(std::string(sci.substr(ePos + 1)).c_str());

  std::string out = neg ? "-" : "";
  // Exponents from -4 to 14 are written out in full; 1e15 becomes "1E15".
  if (exponent < -4 || exponent > 14) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (exponent < 0) {
    // 0.00125 has the digits 125 and exponent -3, so two zeros go in after the point.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    const auto intLen = static_cast<size_t>(exponent) + 1;
    // 1200 has the digits 12 and needs four before the point, so two zeros are added; 1234.5 is
    // cut after its fourth digit.
    if (digits.size() <= intLen) out += digits + std::string(intLen - digits.size(), '0');
    else out += digits.substr(0, intLen) + "." + digits.substr(intLen);
  }
  return out;
}

// The float syntax (see IsFloatText) on text without surrounding blanks.
bool IsFloatSyntax(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t mantDigits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++mantDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++mantDigits;
  }
  // Digits on one side of the point are enough, so ".5" and "5." pass and "." does not.
  if (mantDigits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == t.size();
}

// s without the spaces around it.
std::string_view StripSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string FloatToStr(double v) { return GeneralFloatText(v); }

// Stays in float, because the shortest digits differ by type: 0.1f gives "0.1", but widened to
// double it would show its rounding error.
std::string SingleToStr(float v) { return GeneralFloatText(v); }

bool IsFloatText(std::string_view s) { return IsFloatSyntax(StripSpaces(s)); }

bool TryStrToFloat(std::string_view s, double& out) {
  const std::string t(StripSpaces(s));
  // Keeps out forms that strtod would take, such as "inf", "nan" and hexadecimal. An infinite
  // result below can then come from overflow alone.
  if (!IsFloatSyntax(t)) return false;
  char* end = nullptr;
  double v = strtod_l(t.c_str(), &end, CLocale());
  if (end != t.c_str() + t.size() || std::isinf(v)) return false;  // overflow
  out = v;
  return true;
}

double StrToFloat(std::string_view s) {
  double v;
  if (!TryStrToFloat(s, v)) FloatError(s);
  return v;
}

// ---------------------------------------------------------------------------
// File names

namespace {

size_t LastSeparator(std::string_view path) { return path.find_last_of("/\\"); }

size_t ExtensionStart(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t sep = LastSeparator(path);
  if (dot == std::string_view::npos) return std::string_view::npos;
  // A dot before the last separator belongs to a folder: "a.d/file" has no extension.
  if (sep != std::string_view::npos && dot < sep) return std::string_view::npos;
  return dot;
}

}  // namespace

std::string ExtractFileName(std::string_view path) {
  size_t sep = LastSeparator(path);
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string ExtractFilePath(std::string_view path) {
  size_t sep = LastSeparator(path);
  // The separator stays with the path, so path and file name joined give the original again.
  return sep == std::string_view::npos ? std::string() : std::string(path.substr(0, sep + 1));
}

std::string ExtractFileExt(std::string_view path) {
  size_t dot = ExtensionStart(path);
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  size_t dot = ExtensionStart(path);
  // ext is appended as it is and has to bring its own dot: "a.txt" with ".xls" gives "a.xls". A
  // path without an extension just gets it added.
  std::string r(dot == std::string_view::npos ? path : path.substr(0, dot));
  r.append(ext);
  return r;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string r(path);
  // An empty path names the current folder; a separator would make it the root.
  if (!r.empty() && r.back() != '/' && r.back() != '\\') r.push_back('/');
  return r;
}

bool IsValidIdent(std::string_view s) {
  // The empty test comes first because s[0] must not be read then.
  if (s.empty() || !IsIdentStart(s[0])) return false;
  for (char c : s)
    if (!IsIdentChar(c)) return false;
  return true;
}

}  // namespace kv
