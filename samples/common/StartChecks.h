#pragma once
// The checks a sample server runs at start, before it writes anything: each
// raises Exception with a message that names what is wrong and where.
#include <string>

namespace kv::samples {

// The alias file a server reads: aOption (--aliases) when given, else the one
// KAVLON_ALIASES names; "" when neither names one.
std::string NamedAliasFile(const std::string& aOption);
// An alias file that is named must be a readable regular file of "[ALIAS]"
// sections holding NAME=VALUE lines, each section with a DRIVER the database
// layer knows (SQLITE with a PATH, or POSTGRES); bad lines are listed by
// number.
void CheckAliasFile(const std::string& aPath);
// The database of aAlias opens (read-only, so that the check changes
// nothing) and its tables can be listed.
void CheckDatabase(const std::string& aAlias);
// Nothing listens on aPort of aAddress ("": of every address) yet (0: any
// free port, nothing to check): "cannot listen on port N: address already in
// use".
void CheckPortFree(int aPort, const std::string& aAddress = "");
// The message of a failed listen on aPort, from the cause's text.
std::string ListenError(int aPort, const std::string& aCause);
// The code page a program runs in, from the value of KAVLON_CODEPAGE
// (aValue; nullptr or "" when unset): "CP949" by default, else the name in
// upper case when iconv knows it and it keeps ASCII text as it is ("UTF-8").
// Raises Exception "KAVLON_CODEPAGE: ..." for any other.
std::string CodePageSetting(const char* aValue);
// Sets the process code page (AnsiCodePage) from KAVLON_CODEPAGE; both ends
// of a connection must run in the same one.
void ApplyCodePageSetting();
// The folder of the running program ("" when unknown).
std::string ProgramFolder();

}  // namespace kv::samples
