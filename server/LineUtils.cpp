/*
 * Escapes bytes into one line of text and undoes it, reading a source stream in pieces of up to 64
 * KB. Encode needs no state between pieces, while Decoder remembers a "^" that ended the last one,
 * so one Decoder must serve a whole input and Finish must be asked at its end. Destination streams
 * are first sized for the largest possible result and then cut to the position reached.
 */
#include "server/LineUtils.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

constexpr int64_t Chunk = 64 * 1024;

// Appends the line form of n bytes to out.
void Encode(const uint8_t* p, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    // The escape byte and "~" need pairs themselves, since the line form gives both a meaning of
    // their own: "a~" followed by CR and LF becomes "a^2^3^1".
    switch (p[i]) {
      case '^': out += "^^"; break;
      case '~': out += "^2"; break;
      case 13: out += "^3"; break;
      case 10: out += "^1"; break;
      case 0: out += '~'; break;
      default: out += static_cast<char>(p[i]);
    }
  }
}

// Decodes the line form piece by piece; a "^" may end one piece and its
// partner begin the next.
class Decoder {
public:
  // Appends the decoded bytes to out; false at an invalid pair, with the
  // byte after the "^" in bad and out holding what came before it.
  bool Feed(const uint8_t* p, size_t n, std::string& out, int& bad) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t c = p[i];
      if (caret_) {
        // The partner is used up whatever it is: in "^^2" the second "^" completes a pair and the
        // 2 is plain text.
        caret_ = false;
        switch (c) {
          case '^': out += '^'; break;
          case '2': out += '~'; break;
          case '3': out += '\r'; break;
          case '1': out += '\n'; break;
          default: bad = c; return false;
        }
      } else if (c == '^') {
        caret_ = true;
      } else if (c == '~') {
        out += '\0';
      } else {
        out += static_cast<char>(c);
      }
    }
    return true;
  }
  // False when the input ended on a lone "^".
  bool Finish() const { return !caret_; }

private:
  // Set while a "^" waits for its partner: "x^" in one Feed and "2" in the next give "x~".
  bool caret_ = false;
};

void Write(TStream& Dest, const std::string& s) {
  if (!s.empty()) Dest.WriteBuffer(s.data(), static_cast<int64_t>(s.size()));
}

// Reads Source from its start to its size in pieces, handing each to fn.
template <typename Fn>
void EachChunk(TStream& Source, int64_t size, Fn fn) {
  // Source must already stand at 0; the callers rewind it. 150000 bytes come as pieces of 65536,
  // 65536 and 18928.
  std::string buf;
  for (int64_t pos = 0; pos < size;) {
    int64_t n = std::min(Chunk, size - pos);
    buf.resize(static_cast<size_t>(n));
    Source.ReadBuffer(buf.data(), n);
    fn(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
    pos += n;
  }
}

}  // namespace KV_UNIT
}  // namespace

void ConvertCRLF(TStream& Source, TStream& Dest) {
  Source.SetPosition(0);
  int64_t size = Source.Size();
  if (size <= 0) return;
  // A byte becomes two at most, so this holds the worst case.
  Dest.SetSize(2 * size);
  Dest.SetPosition(0);
  std::string out;
  KV_UNIT::EachChunk(Source, size, [&](const uint8_t* p, size_t n) {
    out.clear();
    KV_UNIT::Encode(p, n, out);
    KV_UNIT::Write(Dest, out);
  });
  Dest.SetSize(Dest.Position());
}

void ConvertCRLFToStr(TStream& Source, std::string& S) {
  Source.SetPosition(0);
  int64_t size = Source.Size();
  if (size <= 0) return;
  std::string out;
  out.reserve(static_cast<size_t>(2 * size));
  KV_UNIT::EachChunk(Source, size, [&](const uint8_t* p, size_t n) { KV_UNIT::Encode(p, n, out); });
  // S is replaced only now, so a read error leaves its old value.
  S = std::move(out);
}

void ConvertToLine(TStream& Source, std::string& S) {
  TMemoryStream m;
  ConvertCRLF(Source, m);
  S.assign(static_cast<const char*>(m.Memory()), static_cast<size_t>(m.Size()));
}

void RestoreCRLF(TStream& Source, TStream& Dest) {
  Source.SetPosition(0);
  int64_t size = Source.Size();
  if (size < 4) {
    // A count of 0 makes CopyFrom take the whole source.
    if (size > 0) Dest.CopyFrom(Source, 0);
    return;
  }
  Dest.SetSize(size);
  KV_UNIT::Decoder dec;
  std::string out;
  int bad = 0;
  KV_UNIT::EachChunk(Source, size, [&](const uint8_t* p, size_t n) {
    out.clear();
    bool ok = dec.Feed(p, n, out, bad);
    // Written before the check, so the bytes ahead of a bad pair reach Dest. The throw then skips
    // the final cut.
    KV_UNIT::Write(Dest, out);
    if (!ok) throw Exception("Invalid format");
  });
  if (!dec.Finish()) throw Exception("Invalid format");
  Dest.SetSize(Dest.Position());
}

void RestoreCRLFFromString(const std::string& S, TStream& Dest) {
  if (S.empty()) return;
  Dest.SetSize(static_cast<int64_t>(S.size()));
  Dest.SetPosition(0);
  KV_UNIT::Decoder dec;
  std::string out;
  int bad = 0;
  bool ok = dec.Feed(reinterpret_cast<const uint8_t*>(S.data()), S.size(), out, bad);
  KV_UNIT::Write(Dest, out);
  // "ab^x" gives "Invalid format120", 120 being the code of "x".
  if (!ok) throw Exception(Format("Invalid format%d", bad));
  if (!dec.Finish()) throw Exception("Invalid format0");
  Dest.SetSize(Dest.Position());
}

void RestoreFromLine(TStream& Dest, const std::string& S) {
  // Empties Dest for an empty S, a case in which RestoreCRLF would leave it alone.
  Dest.SetSize(static_cast<int64_t>(S.size()));
  TMemoryStream m;
  KV_UNIT::Write(m, S);
  RestoreCRLF(m, Dest);
}

std::string StreamToString(TStream& Source, bool /*Flag*/) {
  std::string line;
  ConvertCRLFToStr(Source, line);
  // An empty source gives just "^@", for which StringToStream writes nothing.
  return "^@" + line;
}

void StringToStream(TStream& Dest, const std::string& S, bool /*Flag*/) {
  // Data containing "^@" is encoded as "^^@", which holds the marker again; taking the first match
  // finds the leading one.
  size_t at = std::string_view(S).find("^@");
  if (at == std::string_view::npos) return;
  RestoreCRLFFromString(S.substr(at + 2), Dest);
}

}  // namespace kv
