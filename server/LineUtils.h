#pragma once
// Turns any bytes into text of one line (no CR, LF or zero byte in it) and
// back. The line form escapes five byte values and copies the rest:
//   "^" -> "^^", "~" -> "^2", CR -> "^3", LF -> "^1", zero -> "~".
// A "^" followed by any other byte, or standing last, is an invalid format
// (Exception "Invalid format"); what Dest received before it stays written.
#include <string>

#include "platform/rtl/Streams.h"

namespace kv {

// The line form of Source (rewound) into Dest, which is rewound and cut to
// the result. An empty Source leaves Dest untouched.
void ConvertCRLF(TStream& Source, TStream& Dest);
// The same into S; an empty Source leaves S untouched.
void ConvertCRLFToStr(TStream& Source, std::string& S);
// The same through a temporary stream: S is set even for an empty Source.
void ConvertToLine(TStream& Source, std::string& S);

// Decodes Source (rewound) at Dest's position and cuts Dest there. A Source
// shorter than 4 bytes is copied unchanged, without decoding.
void RestoreCRLF(TStream& Source, TStream& Dest);
// Decodes S into Dest (rewound, then cut to the result); an invalid pair
// raises "Invalid format" followed by the byte after the "^" in decimal (0
// when it stands last). An empty S leaves Dest untouched.
void RestoreCRLFFromString(const std::string& S, TStream& Dest);
// Sets Dest's size to S's length and decodes S with RestoreCRLF.
void RestoreFromLine(TStream& Dest, const std::string& S);

// "^@" followed by the line form of Source. The flag is not used.
std::string StreamToString(TStream& Source, bool Flag = false);
// Decodes what follows the first "^@" of S into Dest; without the marker
// nothing is written. The flag is not used.
void StringToStream(TStream& Dest, const std::string& S, bool Flag = false);

}  // namespace kv
