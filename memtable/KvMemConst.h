/*
 * Gives each engine message a named constant, usable as an error text or as a format, and declares
 * a table that pairs texts with names and numeric ids. The cursor, for instance, assigns some of
 * these constants to its error string when a record is unknown or deleted. The constants point to
 * literals, so they need no freeing and can be used from several translation units. A text with %s
 * or %d needs its arguments in the order written; the others stand as they are.
 */
#pragma once
// The memory table engine's message table: each text with its string id.
// The texts are shown to users and compared by callers: keep them byte for byte.
#include <cstddef>
#include <cstdint>

namespace kv {

// SaveRecord also gives this text when the auto-increment counter has reached the largest int32
// value, so it does not always mean that two records share a key.
inline constexpr const char* _V_KEYVIOLATION = "Key violation";
inline constexpr const char* _V_WRONGDATASET = "Dataset %s is not belong to this database";
inline constexpr const char* _V_ERRCONNECT = "Cannot connect to server";
inline constexpr const char* _V_RESTRNODATA = "No field descriptions or TableName is empty";
inline constexpr const char* _V_RESTRLISTERROR = "Error in field descriptions for restructure";
// The text comes first and the integer second: ab and 3 give 'ab' is an invalid mask at (3).
inline constexpr const char* _V_INVALIDMASK = "'%s' is an invalid mask at (%d)";
inline constexpr const char* _V_STREAMNOTEXIST = "Loading stream is not assigned";
inline constexpr const char* _V_ERRORLOADLIBRARY = "Library %s is not found";
inline constexpr const char* _V_LIBRARYABSENT = "Library name is empty. Please set library name in Params property";
// Function first, library second. Both are strings, so swapped arguments would still format but
// name the wrong thing.
inline constexpr const char* _V_FUNCTIONABSENT = "Function %s is absent in library %s";
inline constexpr const char* _V_NILDATABASE = "Database property is nil";
inline constexpr const char* _V_NOKvMemDRIVER = "This capability is supported only by MSSQL, DAO or Remote drivers";
inline constexpr const char* _V_TYPESNOTEQUAL = "Types of compared fields are not equal";
inline constexpr const char* _V_NOTSETKEYSTATE = "Current state is not dsSetKey";
inline constexpr const char* _V_INDEXOUTOFRANGE = "Index is out of range";
inline constexpr const char* _V_CALCORBLOB = "There are calc or BLOB fields in list of key fields";
inline constexpr const char* _V_DATASETCLOSED = "Cannot do this operation on closed dataset";
inline constexpr const char* _V_ERRINFROMPART = "Invalid token %s in FROM part of SELECT statement";
inline constexpr const char* _V_ERRNOALLPARTS = "SELECT or FROM part of select statement is not found";
// The two strings are the parts around the dot: T and F give "Field T.F is not belong to any table
// in FROM part".
inline constexpr const char* _V_ERRFIELDNAME = "Field %s.%s is not belong to any table in FROM part";
inline constexpr const char* _V_EMPTYSQL = "SQL statement is empty";
inline constexpr const char* _V_UNSUPPORTJOIN = "Unsupported join type";
inline constexpr const char* _V_FIELDNOTFOUND = "Field %s is not found in table %s";
inline constexpr const char* _V_ERRLINKCOUNT = "Number of joins must be equal to number of tables minus one";
inline constexpr const char* _V_INVALIDPASSW = "Invalid password. Table cannot be open";
inline constexpr const char* _V_PASSWCAPTION = "Login password";
inline constexpr const char* _V_PASSWPROMPT = "Enter password:";
inline constexpr const char* _V_UNSUPPORTEDFUN = "Unsupported function %s in query";
inline constexpr const char* _V_SYMBOLINFUNC = "Symbol %s is not supported in aggregate function argument";
inline constexpr const char* _V_OPENDIRECTORY = "Select directory with data tables";
inline constexpr const char* _V_TRYAGAIN = "Password is invalid. Try again";
inline constexpr const char* _V_ERRSELECTSERVER = "Error when execute SELECT query on server";
inline constexpr const char* _V_ERRUPDATESERVER = "Error when update data on server";
// Labels and patterns alternate between the bars, so a file type has to be added as a pair; a
// single extra part would turn every later pattern into a label.
inline constexpr const char* _V_OPENDLGFILT = "KvMem data files (*.d)|*.d|All files (*.*)|*.*";
inline constexpr const char* _V_OPENALLDLGFILT =
    "KvMem data files (*.d)|*.d|Paradox files (*.db)|*.db|DBase files (*.dbf)|*.dbf|All files (*.*)|*.*";
inline constexpr const char* _V_VARIANTERROR = "Unsupported type of Variant parameter";
inline constexpr const char* _V_QUOTENOTCLOSED = "Unmatched quote";
inline constexpr const char* _V_INVALIDIDENT = "Invalid symbol in parameter/identificator/reserved word";
inline constexpr const char* _V_NOTVALIDID = "Parameter %s is not valid identifier";
inline constexpr const char* _V_ERBRACKET = "Unmatched parentheses";
inline constexpr const char* _V_FEWTOKENS = "Fewer than 4 tokens in Select statement";
inline constexpr const char* _V_NOTSELECTFIRST = "SELECT reserved word is not found";
inline constexpr const char* _V_INVALIDNUMBER = "Token %s is invalid number";
inline constexpr const char* _V_ERRCOMPARING = "Error in comparison expression";
// The first string is the token already accepted, the second the one that cannot follow it.
inline constexpr const char* _V_NEXTTOKENINVALID = "After %s , invalid token %s is found";
inline constexpr const char* _V_ERRINSELECTPART = "Invalid token %s in column part of SELECT statement";
inline constexpr const char* _V_ERRINGROUPPART = "Invalid GROUP BY clause in SELECT statement";
inline constexpr const char* _V_ERRGROUPFIELD = "Invalid field %s in GROUP BY clause";
inline constexpr const char* _V_NOTGROUPFIELD = "Field %s is not in GROUP BY clause or in aggregate function";
inline constexpr const char* _V_ADDREADONLY = "You have read only access, you can not add records!";
inline constexpr const char* _V_RECREADONLYCHAN = "Read-only record cannot be changed";
inline constexpr const char* _V_CALCEDIT = "Cannot edit CalcFields";
inline constexpr const char* _V_CIRCULARLINK = "Circular data link";
inline constexpr const char* _V_NONKvMemDATASET = "Use only TKvMemDataset descendants for master-detail relationship";
// This text and the next two end in a colon and a space and have no placeholder, so a cause can be
// appended directly; without the blank the two would run together.
inline constexpr const char* _V_ERRDELETE = "Error deleting record: ";
inline constexpr const char* _V_ERRSAVE = "Error saving record: ";
inline constexpr const char* _V_ERRSAVENEW = "Error saving new record: ";
inline constexpr const char* _V_OPENFILE = "Error opening file %s";
inline constexpr const char* _V_ERRCLONE = "Cloned table is not active!";
inline constexpr const char* _V_CLOSECLON = "Cloned tables are not closed before source dataset is closed!";
inline constexpr const char* _V_OPENEMPTY = "Error creating table (no field descriptions)";
inline constexpr const char* _V_OPENTABLE = "Error opening table: ";
inline constexpr const char* _V_KEYNOTEQUAL = "Key fields in the tables do not match";
inline constexpr const char* _V_BATCHSOURCE = "Source for copying is not assigned or same as destination";
inline constexpr const char* _V_SOURCEOPEN = "Error opening source table for copying";
// The count read comes first, the declared one second: 3 and 5 report 3 records read against 5
// declared.
inline constexpr const char* _V_NUMREC = "Number of records read (%d) does not match declared record count (%d)";
inline constexpr const char* _V_READONLYFLD = "Field '%s' is read only!";
inline constexpr const char* _V_NOTEDITMODE = "Table is not in edit or insert mode";
inline constexpr const char* _V_BUFSTRU = "Buffer structure corruption!";
inline constexpr const char* _V_FLDDEF = "Error in buffer structure (field description section)";
inline constexpr const char* _V_ENDBUF = "Unexpected end of buffer";
// This text and the next two take the same arguments in the same order: field name, length, record
// number.
inline constexpr const char* _V_FLDLEN = "Field '%s' has wrong length %d in record %d";
inline constexpr const char* _V_STRLEN = "String field '%s' has wrong length %d in record %d";
inline constexpr const char* _V_BLOBLEN = "BLOB field '%s' has wrong length %d in record %d";
// SaveRecord and DeleteRecord give this for a pointer that is not among the stored records. A null
// pointer gets it from DeleteRecord only, since SaveRecord takes null as a request for a new
// record.
inline constexpr const char* _V_RECNOTFOUND = "Record is not found";
// Given both for a record marked deleted and for an absent one, so the text alone does not tell
// whether UndoRecord can still bring the record back.
inline constexpr const char* _V_RECDELETED = "Record has been deleted";
inline constexpr const char* _V_NOTFOUND = "Not Found";
inline constexpr const char* _V_YES = "Yes";
inline constexpr const char* _V_NO = "No";
inline constexpr const char* _V_RECZERO = "Number of records is equal to 0";
inline constexpr const char* _V_RECREADONLYDEL = "Read-only record cannot be deleted";

// A row holds bare pointers and owns nothing, so its name and text must live as long as the table,
// as string literals do.
struct TKvMemMessage {
  const char* Name;
  // Ids range from 0 to 65535, while KvMemResString takes an int; a value such as -1 therefore
  // matches no row.
  uint16_t Id;
  const char* Text;
};

// Equals the number of _V_ constants above, so it has to grow with them. More rows than this bound
// do not compile, while fewer leave zeroed rows with null pointers at the end.
inline constexpr size_t KvMemMessageCount = 81;
extern const TKvMemMessage KvMemMessages[KvMemMessageCount];

// The text of a string id of the table; nullptr for an id it does not hold.
const char* KvMemResString(int id);

}  // namespace kv
