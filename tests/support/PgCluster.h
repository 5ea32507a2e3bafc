#pragma once
// A throw-away PostgreSQL cluster for tests and benchmarks: a fresh data
// directory below the temporary folder, a server on 127.0.0.1 and a free port
// with trust authentication for loopback only, stopped and removed again by
// the destructor. The server refuses to run as root, so a root process runs
// initdb, the server and pg_ctl as the `postgres` system user (runuser).
//
// The constructor does not throw for a missing or unusable installation:
// Running() is false and Error() says why, so a test can skip with a clear
// message. Only libc is used (pg_isready checks readiness), so any target
// can link it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kvtest {

class PgCluster {
public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // True once the server accepts connections.
  bool Running() const { return running_; }
  // Why the cluster could not start (empty while Running()).
  const std::string& Error() const { return error_; }
  // A libpq connection string: host, port, user "postgres", database "postgres".
  const std::string& ConnectionString() const { return conninfo_; }
  int Port() const { return port_; }
  // The temporary folder that holds the data directory and the logs.
  const std::string& Directory() const { return dir_; }
  // The server's log so far (for failure messages).
  std::string ServerLog() const;

  // The bin folder of the highest installed server version below
  // /usr/lib/postgresql, or "" when none holds initdb, postgres, pg_ctl and pg_isready.
  static std::string FindBinDir();

private:
  bool Prepare();
  bool InitDb();
  bool StartServer(bool& portClash);
  void Stop();
  // The command prefix that runs a server tool as the cluster's owner.
  std::vector<std::string> AsOwner(const std::string& tool) const;

  std::string binDir_;
  std::string runuser_;  // non-empty when running as root
  uid_t ownerUid_ = 0;
  gid_t ownerGid_ = 0;
  std::string dir_;
  std::string dataDir_;
  std::string conninfo_;
  std::string error_;
  int port_ = 0;
  pid_t serverPid_ = -1;  // our child: the server, or runuser around it
  bool running_ = false;
};

}  // namespace kvtest
