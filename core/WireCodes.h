#pragma once
// What travels on the wire besides message items: the kind word that opens
// every payload, the ping texts, the kinds of change-list entries, and the
// ERRCODE values of failed replies.
// Peers compare these values byte for byte: never change one.
#include <cstdint>

namespace kv {

// Payload kinds: the first 32-bit little-endian word of a payload.
inline constexpr int32_t kPayloadMessageList = 0;
inline constexpr int32_t kPayloadCustomStream = 3;
inline constexpr int32_t kPayloadPingText = 13;

// Ping texts, carried in a kPayloadPingText payload.
inline constexpr char kPingText[] = "^PING^";
inline constexpr char kPongText[] = "^PONG^";

// Change-list entry kinds: the first element of an entry (core/ChangeEntry.h).
// They are the ordinals of the record's update status that the memory table
// keeps (usModified, usInserted, usDeleted).
inline constexpr int32_t kChangeModified = 1;
inline constexpr int32_t kChangeInserted = 2;
inline constexpr int32_t kChangeDeleted = 3;

// ERRCODE values.
inline constexpr int32_t kErrSilent = -1;                    // a refusal the client does not report (a lock taken)
inline constexpr int32_t kErrInvalidUsername = 0;            // a user message to no listed user
inline constexpr int32_t kErrInvalidBusinessObject = 11101;  // BOEXEC without a name
inline constexpr int32_t kErrBusinessObjectFailed = 11102;
inline constexpr int32_t kErrApplyUpdates = 11201;
inline constexpr int32_t kErrDatabaseConnection = 11202;  // connecting or assigning the database
inline constexpr int32_t kErrCommit = 11211;
inline constexpr int32_t kErrOpenTable = 11212;
inline constexpr int32_t kErrDatabaseWork = 11213;  // a provider request failed as a whole
inline constexpr int32_t kErrExecProc = 11214;
inline constexpr int32_t kErrExecSQL = 11215;
inline constexpr int32_t kErrOpenProc = 11216;
inline constexpr int32_t kErrOpenTableHandle = 11217;
inline constexpr int32_t kErrLoadPage = 11218;
inline constexpr int32_t kErrRollback = 11219;
inline constexpr int32_t kErrQueryData = 11220;
inline constexpr int32_t kErrCursor = 11221;  // a cursor refused or failed
inline constexpr int32_t kErrStartTransaction = 11222;
inline constexpr int32_t kErrStreamData = 11250;  // data could not be read or written as a packet
inline constexpr int32_t kErrInvalidFieldName = 11262;
inline constexpr int32_t kErrUpdateData = 11270;
inline constexpr int32_t kErrTableNames = 11280;
inline constexpr int32_t kErrNoLocker = 11310;
inline constexpr int32_t kErrInvalidLockName = 11320;
inline constexpr int32_t kErrLockNotHeld = 11330;
inline constexpr int32_t kErrMaxUsers = 11410;
inline constexpr int32_t kErrLoginRefused = 11420;
inline constexpr int32_t kErrInvalidName = 11510;     // unknown plug-in or empty variable name
inline constexpr int32_t kErrGlobalVarLimit = 11511;  // a GLOBALVAR write beyond the server's bounds
inline constexpr int32_t kErrFileServiceClosed = 11610;
inline constexpr int32_t kErrFileServiceFailed = 11611;
inline constexpr int32_t kErrInvalidPacket = 99102;
inline constexpr int32_t kErrMaxPacket = 99103;
inline constexpr int32_t kErrReadOnly = 99104;
inline constexpr int32_t kErrInvalidCommand = 99105;
inline constexpr int32_t kErrMessageNotAllowed = 99106;

// The MSG of a kErrInvalidPacket refusal.
inline constexpr char kInvalidPacketMsg[] = "Invalid packet received";

}  // namespace kv
