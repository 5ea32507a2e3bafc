/*
 * Checks how a path leads to a server through a mount table, and when the time comes from that
 * server or from the local clock. The fixture writes its own table and points the process-wide
 * LanMountTable and LanTimeQuery at that table and at a scripted query. The query notes the
 * servers asked in asked_ and answers from reply_, which the tests alter before a call. Both
 * globals are put back after each test, since the query refers to the fixture.
 */
#include "core/LanTime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// The order of lines matters: of two mounts on /mnt/stacked the later one counts. "\040" is the
// table's octal escape for a blank, and the malformed and empty lines must not stop the lines
// after them from being read.
const char* kMounts =
    "overlay / overlay rw,relatime 0 0\n"
    "server1:/export/home /mnt/nfs nfs rw,vers=3,addr=10.0.0.5 0 0\n"
    "/dev/sda1 /mnt/nfs/local ext4 rw 0 0\n"
    "//fileserver/Share /mnt/smb cifs rw,vers=3.0 0 0\n"
    "//other/docs /mnt/smb3 smb3 rw 0 0\n"
    "[fe80::1]:/vol /mnt/v6 nfs4 rw 0 0\n"
    "alice@backup.example:/data /mnt/ssh fuse.sshfs rw,user_id=0 0 0\n"
    "tag0 /mnt/9p 9p rw,trans=virtio 0 0\n"
    "10.1.1.1 /mnt/9ptcp 9p rw,trans=tcp,addr=10.1.1.2,aname=/srv 0 0\n"
    "host:/a\\040b /mnt/with\\040space nfs rw 0 0\n"
    "server2:/x /mnt/nfsx nfs rw 0 0\n"
    "/dev/sdb1 /mnt/nfsxx ext4 rw 0 0\n"
    "garbage\n"
    "\n"
    "server3:/y /mnt/stacked nfs rw 0 0\n"
    "server4:/z /mnt/stacked nfs rw 0 0\n";

class LanTimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    table_ = dir_.File("mounts");
    // The temporary stream closes at the end of this statement, so the table is complete on disk
    // before a lookup opens it.
    std::ofstream(table_) << kMounts;
    savedTable_ = LanMountTable;
    savedQuery_ = LanTimeQuery;
    LanMountTable = table_;
    LanTimeQuery = [this](const std::string& server, TTimeOfDayInfo& info) -> int32_t {
      asked_.push_back(server);
      // Any nonzero result counts as a failure, and info stays unfilled.
      if (server != "\\\\server1") return 53;  // not reachable
      info = reply_;
      return 0;
    };
    // A leap day, which a date check must accept. TimeZone keeps its default, with which the time
    // is not shifted.
    reply_.Year = 2024;
    reply_.Month = 2;
    reply_.Day = 29;
    reply_.Hours = 12;
    reply_.Mins = 34;
    reply_.Secs = 56;
    reply_.Hunds = 78;
  }
  void TearDown() override {
    LanMountTable = savedTable_;
    LanTimeQuery = savedQuery_;
  }

  // A local clock reading: within a few seconds around the call.
  static void ExpectLocalNow(TDateTime before, TDateTime t) {
    // Times are in days, so 2.0 / 86400 allows two seconds on either side.
    EXPECT_GE(t.Val, before.Val - 2.0 / 86400);
    EXPECT_LE(t.Val, Now().Val + 2.0 / 86400);
  }

  kvtest::TempDir dir_;
  std::string table_;
  std::string savedTable_;
  TLanTimeQuery savedQuery_;
  std::vector<std::string> asked_;
  TTimeOfDayInfo reply_;
};

}  // namespace

TEST_F(LanTimeTest, MountTableMapsPathsToServers) {
  struct Case {
    const char* path;
    const char* name;
  };
  // The deepest mount folder holding the path decides, which is why the local disk inside the NFS
  // share gives an empty name. For 9p over TCP the host comes from addr= and the share from
  // aname=, not from the device column.
  const Case cases[] = {
      {"/mnt/nfs/dir/file", "\\\\server1\\export\\home"},
      {"/mnt/nfs", "\\\\server1\\export\\home"},
      {"/mnt/nfs/local/file", ""},  // a local disk mounted inside the share
      {"/mnt/smb/a/b", "\\\\fileserver\\Share"},
      {"\\mnt\\smb\\a", "\\\\fileserver\\Share"},  // either separator
      {"/mnt/smb3/x", "\\\\other\\docs"},
      {"/mnt/v6/x", "\\\\fe80::1\\vol"},
      {"/mnt/ssh/x", "\\\\backup.example\\data"},
      {"/mnt/9p/x", "\\\\tag0\\"},
      {"/mnt/9ptcp/x", "\\\\10.1.1.2\\srv"},
      {"/mnt/with space/f", "\\\\host\\a b"},
      {"/mnt/nfsx/f", "\\\\server2\\x"},
      {"/mnt/nfsxx/f", ""},  // not below /mnt/nfsx
      {"/mnt/nfsx/../nfs/f", "\\\\server1\\export\\home"},
      {"/mnt/stacked/f", "\\\\server4\\z"},  // the last mount on a folder wins
      {"/home/user/f", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetNetworkDriveMap(c.path), c.name) << c.path;
  // A table that cannot be opened gives an empty name, not an error.
  EXPECT_EQ(GetNetworkDriveMap("/mnt/nfs/f", dir_.File("missing")), "");
  EXPECT_EQ(GetNetworkDriveMap("/mnt/nfs/f", table_), "\\\\server1\\export\\home");
}

TEST_F(LanTimeTest, ServerTimeForNetworkPaths) {
  // Hunds counts hundredths of a second, so 78 becomes 780 milliseconds.
  const double serverTime = EncodeDate(2024, 2, 29).Val + EncodeTime(12, 34, 56, 780).Val;
  const char* paths[] = {"/mnt/nfs/dir/locks.dat", "\\\\server1\\share\\locks.dat", "//server1/share/locks.dat"};
  for (const char* path : paths) {
    // Cleared for each path, so that exactly one query per call is checked.
    asked_.clear();
    EXPECT_DOUBLE_EQ(CurLanTime(path, true).Val, serverTime) << path;
    EXPECT_EQ(asked_, std::vector<std::string>{"\\\\server1"}) << path;
  }

  // The time-zone field shifts to the server's local time; -1 means none.
  reply_.TimeZone = 60;
  // The field is in minutes and is subtracted: 60 / 1440 of a day takes 12:34:56 back to 11:34:56.
  EXPECT_DOUBLE_EQ(CurLanTime("/mnt/nfs/f", true).Val, serverTime - 60.0 / 1440);
  TDateTime t(5.0);
  EXPECT_TRUE(LanServerTime("\\\\server1", t));
  EXPECT_DOUBLE_EQ(t.Val, serverTime - 60.0 / 1440);
}

TEST_F(LanTimeTest, FallsBackToTheLocalClock) {
  TDateTime before = Now();
  // A bare name, a local path, no network asked for, an unreachable server,
  // a nonsense record, and the default query that has no protocol.
  ExpectLocalNow(before, CurLanTime("locks.dat", true));
  ExpectLocalNow(before, CurLanTime("/home/user/locks.dat", true));
  ExpectLocalNow(before, CurLanTime("/mnt/nfs/locks.dat", false));
  ExpectLocalNow(before, CurLanTime("\\\\server1\\s\\locks.dat", false));
  // None of the four calls above may reach the query, not even the one naming server1, because the
  // network was not asked for.
  EXPECT_TRUE(asked_.empty());

  ExpectLocalNow(before, CurLanTime("/mnt/smb/locks.dat", true));
  // Here the server was asked and failed, so the fallback came after the query.
  EXPECT_EQ(asked_, std::vector<std::string>{"\\\\fileserver"});

  reply_.Month = 13;
  ExpectLocalNow(before, CurLanTime("/mnt/nfs/locks.dat", true));
  // The month is made valid again so that Hunds alone, one past 99, spoils the record.
  reply_.Month = 2;
  reply_.Hunds = 100;
  TDateTime kept(7.0);
  EXPECT_FALSE(LanServerTime("\\\\server1", kept));
  EXPECT_EQ(kept.Val, 7.0);  // left as it was

  LanTimeQuery = savedQuery_;
  EXPECT_FALSE(LanServerTime("\\\\server1", kept));
  ExpectLocalNow(before, CurLanTime("/mnt/nfs/locks.dat", true));
  // An exception from the query must not leave CurLanTime.
  LanTimeQuery = [](const std::string&, TTimeOfDayInfo&) -> int32_t { throw std::runtime_error("rpc"); };
  ExpectLocalNow(before, CurLanTime("/mnt/nfs/locks.dat", true));
}
