// Scrolling through 100,000 rows of a SQLite table over loopback, both ways
// in one run: a virtual dataset that holds one window of 30 rows and fetches
// the next as it scrolls, against a query client dataset that fetches every
// row at once. Each way runs in a child process of its own (this program
// started again with "virtual" or "query"), so that each peak memory growth
// starts from the same point: the server and the connected client, before
// the first row is asked for. The server in the process loads the query
// result either way.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "client/VirtualDataset.h"
#include "platform/app/Application.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/DatasetProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"

using namespace kv;

namespace {

// The table gets exactly this many rows, and main ends with 1 unless both ways count the same
// number.
constexpr int kRows = 100000;
constexpr const char* kSql = "SELECT ID, NAME, AMOUNT FROM rows ORDER BY ID";

// Kilobytes of a /proc/self/status line (VmRSS, VmHWM).
long StatusKb(const char* aKey) {
  // aKey must carry its colon: for "VmRSS:" and a line whose value is 5120 kB, parsing starts at
  // offset 7, skips blanks and stops before the unit, giving 5120. A key that no line starts with
  // gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(aKey, 0) == 0) return std::atol(line.c_str() + std::strlen(aKey) + 1);
  return 0;
}

// Restarts the peak-RSS mark at the present size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figure {
  double ms = 0;
  long peakKb = 0;
  int rows = 0;
};

template <class Fn>
Figure Measure(Fn fn) {
  // Without the reset, VmHWM would still hold any higher peak from the set-up, and the growth
  // would include memory that fn never used.
  ResetPeak();
  const long before = StatusKb("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  Figure f;
  // The dataset is a local of fn, so its construction, opening, scrolling and destruction all
  // count in the time.
  f.rows = fn();
  f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Growth is the peak less the resident size at the start: 20000 KiB before and a peak of 26500
  // KiB give 6500.
  f.peakKb = StatusKb("VmHWM:") - before;
  return f;
}

// Works only while the VBENCH alias is registered in this process, so main calls it between
// AddAlias and DeleteAlias.
void Exec(const std::string& aSql) {
  TQuery q;
  q.SetDatabaseName("VBENCH");
  q.SQL()->SetText(aSql);
  q.ExecSQL();
}

// Sets up the alias, the application loop, the server and the client in that order, measures one
// way, then takes them down in reverse. Standard output carries nothing but the line of figures,
// which the parent parses; errors go to stderr.
int RunChild(const std::string& aMode, const std::string& aFile) {
  {
    TStringList params;
    params.Add("PATH=" + aFile);
    Session().AddAlias("VBENCH", "SQLITE", params);
  }
  std::promise<void> started;
  // Posted before the loop thread exists and awaited after it starts, so the server is built only
  // once the loop is really handling calls.
  Application().Post([&started] { started.set_value(); });
  std::thread loop([] { Application().Run(); });
  started.get_future().wait();

  Figure fig;
  int held = 0;
  {
    // Destruction runs in reverse, so the provider goes before the server that points to it; that
    // is why the server is detached from it at the end of this block.
    TKavlonSockel engine(nullptr);
    TKavlon server(nullptr);
    TKvBDEDataProvider provider(nullptr);
    provider.SetDefaultDatabase("VBENCH");
    server.SetEngine(&engine);
    // Port 0 lets the system pick a free port; the client asks the engine for the number after the
    // server has opened.
    server.ConnectProp()->SetPort(0);
    server.DBProp()->SetDataprovider(&provider);
    server.DBProp()->SetUseDB(true);
    server.OnUserLogin = [](TObject*, TkvUser* aUser, const std::string&, const std::string&, TkvParams*, TkvParams*,
                            bool&, bool& aAccept) {
      aAccept = true;
      // The query and the provider belong to this owner, which moves into the user at the end, so
      // each login gets a pair of its own that lives as long as its owner.
      auto owner = std::make_unique<TComponent>(nullptr);
      auto* query = new TQuery(owner.get());
      query->SetDatabaseName("VBENCH");
      query->SQL()->SetText(kSql);
      auto* p = new TKvDatasetProvider(owner.get());
      p->SetdsName("rows");
      p->SetDataset(query);
      p->SetUseDatasetRecordCount(true);
      // The query keeps its rows in memory: a record number is one step.
      p->OnMoveRecIndex = [](TObject*, TObject*, TDataSet* aDataset, int32_t& aIndex, bool& aDone) {
        // The index counts from 0 and record numbers from 1: index 0 is record 1, index 29 is
        // record 30.
        aDataset->SetRecNo(aIndex + 1);
        aDone = true;
      };
      aUser->ProviderOwner = std::move(owner);
    };
    server.Open();

    TClientSockel clientEngine(nullptr);
    TRequest request(nullptr);
    request.SetClientEngine(&clientEngine);
    request.ConnectProp()->SetHost("127.0.0.1");
    request.ConnectProp()->SetPort(static_cast<uint32_t>(engine.LocalPort()));
    request.ConnectProp()->SetUserName("bench");
    request.SetWaitCursor(0);
    request.SetTimeOut(60);
    request.SetOptions({doBlockOnRequest});
    if (!request.Open(false)) {
      std::fprintf(stderr, "cannot connect: %s\n", request.LastError().c_str());
      return 1;
    }

    if (aMode == "virtual") {
      fig = Measure([&] {
        TKvVDataset vds(nullptr);
        vds.SetRequest(&request);
        vds.SetdsName("rows");
        // The loop below reads fields by index, 0 for ID, 1 for NAME and 2 for AMOUNT, so this
        // order must match it. The string size is that of the VARCHAR(30) column.
        for (auto [name, type] : {std::pair{"ID", ftInteger}, {"NAME", ftString}, {"AMOUNT", ftFloat}}) {
          TField* f = CreateFieldOfType(type, &vds, name);
          if (type == ftString) f->SetSize(30);
          f->SetDataSet(&vds);
        }
        vds.Open();
        int n = 0;
        double sum = 0;
        for (vds.First(); !vds.Eof(); vds.Next(), ++n) {
          sum += vds.Fields()->Fields(0)->AsInteger() + vds.Fields()->Fields(2)->AsFloat();
          // An empty name counts its row twice, so a single one makes 100,001 rows and fails the
          // check in main.
          if (vds.Fields()->Fields(1)->AsString().empty()) ++n;
          // Sampled at each row, so the figure printed is the largest number of rows held at one
          // time.
          held = std::max(held, vds.VirtualList()->Count());
        }
        vds.Close();
        // IDs start at 1 and amounts are 1.5 times the ID, so a full pass sums to 12,500,125,000.
        // A sum of 0 means the values never arrived, and -1 then fails the row check.
        return sum > 0 ? n : -1;
      });
    } else {
      fig = Measure([&] {
        TQueryMan q(nullptr);
        q.SetRequest(&request);
        q.SQL()->SetText(kSql);
        q.Open();
        held = q.RecordCount();
        int n = 0;
        double sum = 0;
        for (q.First(); !q.Eof(); q.Next(), ++n) {
          sum += q.Fields()->Fields(0)->AsInteger() + q.Fields()->Fields(2)->AsFloat();
          if (q.Fields()->Fields(1)->AsString().empty()) ++n;
        }
        q.Close();
        return sum > 0 ? n : -1;
      });
    }
    // The client leaves first, then the server closes, and both are destroyed while the
    // application loop still runs; the loop ends only after this block.
    request.Close();
    server.Close();
    server.DBProp()->SetDataprovider(nullptr);
  }
  Application().Terminate();
  loop.join();
  Session().DeleteAlias("VBENCH");
  // The order and types must match the fscanf in RunMode.
  std::printf("%f %d %ld %d\n", fig.ms, fig.rows, fig.peakKb, held);
  return 0;
}

// Runs this program in aMode and reads its figures.
bool RunMode(const char* aSelf, const char* aMode, const std::string& aFile, Figure& aFig, int& aHeld) {
  // The quotes keep a path with spaces in one piece, so the child sees argc 3 and takes the
  // RunChild branch of main.
  const std::string cmd = std::string("'") + aSelf + "' " + aMode + " '" + aFile + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  const int got = std::fscanf(p, "%lf %d %ld %d", &aFig.ms, &aFig.rows, &aFig.peakKb, &aHeld);
  // pclose waits for the child, so the two ways never run at the same time. A child that printed
  // its figures but ended with another status still fails.
  return pclose(p) == 0 && got == 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return RunChild(argv[1], argv[2]);
  const auto dir = std::filesystem::temp_directory_path() / ("kv_vdataset_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "rows.db").string();
  // SQLite accepts an empty file as a new database, so the CREATE TABLE below can start from it.
  std::ofstream(file).close();
  {
    TStringList params;
    params.Add("PATH=" + file);
    Session().AddAlias("VBENCH", "SQLITE", params);
    Exec("CREATE TABLE rows (ID INTEGER PRIMARY KEY, NAME VARCHAR(30), AMOUNT DOUBLE PRECISION)");
    // The recursion counts from 1 and stops at kRows; row 3, for example, is 3, 'row 3', 4.5.
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
         ") INSERT INTO rows SELECT i, 'row ' || i, i * 1.5 FROM n");
    Session().DeleteAlias("VBENCH");
  }
  Figure virtualFig, queryFig;
  int virtualHeld = 0, queryHeld = 0;
  // A failed first run skips the second; the folder is removed in either case, before the result
  // is looked at.
  const bool ok = RunMode(argv[0], "virtual", file, virtualFig, virtualHeld) &&
                  RunMode(argv[0], "query", file, queryFig, queryHeld);
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  std::printf("Scrolling through %d rows over loopback (same run, one process each):\n", kRows);
  std::printf("  TKvVDataset, window of 30 rows:   %9.1f ms  rows %d  peak memory growth %7ld KiB  rows held %d\n",
              virtualFig.ms, virtualFig.rows, virtualFig.peakKb, virtualHeld);
  std::printf("  TQueryMan, every row at once:     %9.1f ms  rows %d  peak memory growth %7ld KiB  rows held %d\n",
              queryFig.ms, queryFig.rows, queryFig.peakKb, queryHeld);
  return virtualFig.rows == kRows && queryFig.rows == kRows ? 0 : 1;
}
