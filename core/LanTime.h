#pragma once
// The clock of the file server that holds a path, for stamps that several
// machines share through one file on a network share; the local clock when
// that clock cannot be had.
//
// Network names take the form \\server\share. A local path is mapped to one
// through the mount table: a path on an nfs, nfs4, cifs, smb3, sshfs or 9p
// mount belongs to that mount's server.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/rtl/DateTime.h"

namespace kv {

// The time-of-day record a server reports (all fields as the server gives
// them: the date and time in UTC, timeZone minutes west of UTC or -1).
struct TTimeOfDayInfo {
  uint32_t ElapsedT = 0;  // seconds since 1970-01-01
  uint32_t MSecs = 0;
  uint32_t Hours = 0;
  uint32_t Mins = 0;
  uint32_t Secs = 0;
  uint32_t Hunds = 0;
  int32_t TimeZone = -1;
  uint32_t TInterval = 0;
  uint32_t Day = 0;
  uint32_t Month = 0;
  uint32_t Year = 0;
  uint32_t Weekday = 0;
};

// Asks server (\\name) for its time of day; 0 on success, else an error code.
using TLanTimeQuery = std::function<int32_t(const std::string& server, TTimeOfDayInfo& info)>;

// Process settings, set at start-up (or by tests): the mount table read to map
// paths (default /proc/self/mounts), and the time-of-day query. The default
// query has no protocol to ask a server with and always fails, so that the
// callers fall back to the local clock.
extern std::string LanMountTable;
extern TLanTimeQuery LanTimeQuery;

// The current time for files at path: the time of the server holding it when
// network is set and the server answers, otherwise the local time.
TDateTime CurLanTime(std::string_view path, bool network);

// The network name (\\server\share) of the mount that holds path, or "" when
// the path is on a local file system. A relative path is taken from the
// current folder. mountTable "" reads LanMountTable.
std::string GetNetworkDriveMap(std::string_view path, const std::string& mountTable = "");

// Asks server (\\name) for its time; on success time receives the server's
// local time and the result is true, otherwise time is left as it was.
bool LanServerTime(const std::string& server, TDateTime& time);

}  // namespace kv
