// The PostgreSQL driver of a build without libpq: an alias on it fails when
// opened, as an unknown driver would.
#include "platform/db/DBConsts.h"
#include "sql/SqlDriver.h"

namespace kv {

std::unique_ptr<TSqlConnection> OpenPgConnection(const TSqlConnectInfo&) {
  DatabaseError("PostgreSQL support is not built into this library (configure with libpq)");
}

}  // namespace kv
