#pragma once
// Requests as a client of the sample servers sends them, framed, for the
// tests and benchmarks that talk to the servers over raw sockets.
#include <cstdint>
#include <string>

#include "core/MessageList.h"

namespace kvtest {

// A framed request of aType; LOGIN carries the name and password, QUERY the SQL.
inline std::string SampleRequest(const std::string& aType, int32_t aId, const std::string& aName = "",
                                 const std::string& aPassword = "", const std::string& aSql = "") {
  kv::TmList list;
  list.WriteInteger("ID", aId);
  list.WriteString("TYPE", aType);
  if (aType == "LOGIN") {
    list.WriteString("USERNAME", aName);
    list.WriteString("PASSWORD", aPassword);
  }
  if (!aSql.empty()) list.WriteString("SQL", aSql);
  std::string payload = list.SaveToString();
  const int32_t len = static_cast<int32_t>(payload.size() + 4);
  return std::string(reinterpret_cast<const char*>(&len), 4) + payload;
}

// A recursive query that would run for minutes.
inline constexpr char kEndlessQuery[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) SELECT COUNT(*) FROM c";

}  // namespace kvtest
