// The call bridge between two modules of one process: the program hosts an
// in-process request over a SQLite provider and hands its handle to a shared
// object loaded with dlopen, whose own request reaches the host through the
// handle alone. Both modules link the one shared library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "client/BridgeOwners.h"
#include "local/RequestLocal.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/HandleRegistry.h"
#include "sql/DBTables.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"

using namespace kv;

namespace {

using TAssigned = int (*)(uint32_t);
using TQueryFn = int (*)(uint32_t, const char*, char*, int);

class BridgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/kvbridgeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string file = dir_ + "/bridge.db";
    std::ofstream(file).close();
    TStringList params;
    params.Add("PATH=" + file);
    Session().AddAlias("bridgedb", "SQLITE", params);
    Exec("CREATE TABLE orders (orderno INTEGER PRIMARY KEY, customer VARCHAR(30), amount FLOAT)");
    Exec("INSERT INTO orders VALUES (1, 'ann', 10), (2, 'bob', 20), (3, 'cid', 30)");
    provider_.SetDefaultDatabase("bridgedb");
    host_.SetDataProvider(&provider_);
    ASSERT_TRUE(host_.Open(true));
    module_ = dlopen(KV_BRIDGE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    assigned_ = reinterpret_cast<TAssigned>(dlsym(module_, "kv_module_assigned"));
    query_ = reinterpret_cast<TQueryFn>(dlsym(module_, "kv_module_query"));
    message_ = reinterpret_cast<TQueryFn>(dlsym(module_, "kv_module_message"));
    ASSERT_TRUE(assigned_ && query_ && message_);
  }
  void TearDown() override {
    if (module_) dlclose(module_);
    host_.SetConnected(false);
    Session().SetActive(false);
    Session().DeleteAlias("bridgedb");
    std::filesystem::remove_all(dir_);
  }
  static void Exec(const std::string& aSql) {
    TQuery q;
    q.SetDatabaseName("bridgedb");
    q.SQL()->SetText(aSql);
    q.ExecSQL();
  }

  std::string dir_;
  TKvBDEDataProvider provider_{nullptr};
  TRequestLocal host_{nullptr};
  void* module_ = nullptr;
  TAssigned assigned_ = nullptr;
  TQueryFn query_ = nullptr;
  TQueryFn message_ = nullptr;
  char out_[4096] = {};
};

}  // namespace

TEST_F(BridgeTest, ModuleQueriesThroughTheHostRequest) {
  const uint32_t handle = host_.GetHandle();
  ASSERT_GT(static_cast<int32_t>(handle), 0);
  EXPECT_EQ(host_.GetHandle(), handle) << "one host owner per request";
  EXPECT_EQ(query_(handle, "select * from orders", out_, sizeof out_), 3) << out_;
  EXPECT_STREQ(out_, "1:ann:10,2:bob:20,3:cid:30,");
  EXPECT_EQ(query_(handle, "select * from orders where amount > 15", out_, sizeof out_), 2) << out_;
}

// Only a live host's handle puts a request in bridge mode: not 0, not a
// negative number, not an unknown id, nor the id of some other object.
TEST_F(BridgeTest, HandlesThatNameNoHost) {
  const uint32_t handle = host_.GetHandle();
  EXPECT_EQ(assigned_(handle), 1);
  TStringList other;
  for (uint32_t bad : {0u, static_cast<uint32_t>(-1), static_cast<uint32_t>(-7), handle + 100000u,
                       HandleOf(static_cast<TObject*>(&other))}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(assigned_(bad), 0);
    EXPECT_EQ(query_(bad, "select * from orders", out_, sizeof out_), -1);
  }
  uint32_t goneHandle = 0;
  {
    TRequestLocal gone(nullptr);
    goneHandle = gone.GetHandle();
    EXPECT_EQ(assigned_(goneHandle), 1);
  }
  EXPECT_EQ(assigned_(goneHandle), 0) << "the handle goes with its request";
}

// The record a handle names carries the host module's own callback.
TEST_F(BridgeTest, RecordCarriesTheHostModulesCallback) {
  const auto* record = static_cast<const TkvHandleRecord*>(PointerOf(host_.GetHandle()));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(record->Callback), dlsym(RTLD_DEFAULT, "do_kavlon_dll_called"));
  // Codes other than a request or a release are ignored.
  TkvBridgeResult result;
  result.Success = 7;
  record->Callback(&result, record->Owner, 123, 0, nullptr, 0);
  EXPECT_EQ(result.Success, 7);
  EXPECT_EQ(result.Data, nullptr);
}

// A client message through the bridge is answered; an exception inside the
// host answers failure and never reaches the calling module.
TEST_F(BridgeTest, ClientMessagesAndHostExceptions) {
  const uint32_t handle = host_.GetHandle();
  host_.OnClientMsg = [](TObject*, TkvUser*, const std::string& aCmd, const Variant& aData, Variant& aResult,
                         bool& bResult) {
    if (aCmd == "BOOM") throw std::runtime_error("host failure");
    aResult = Variant::ArrayOf({Variant(aCmd + " " + aData.GetElement(0).AsString())});
    bResult = true;
  };
  EXPECT_EQ(message_(handle, "HI", out_, sizeof out_), 1) << out_;
  EXPECT_STREQ(out_, "HI ping");
  EXPECT_EQ(message_(handle, "BOOM", out_, sizeof out_), 0) << out_;
  EXPECT_STREQ(out_, "");
  // The host goes on serving.
  EXPECT_EQ(query_(handle, "select * from orders", out_, sizeof out_), 3) << out_;
}
