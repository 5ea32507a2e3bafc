// The design-time package: what the palette holds and which editors the
// library's properties get.
#include <gtest/gtest.h>

#include "local/LocalSocket.h"
#include "design/KavlonReg.h"
#include "platform/classes/Designer.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/TextForm.h"

namespace kv {
namespace {

// Checks the design-time registration through the shared Designer(): which classes each page
// lists, that they can be created, and that forms can also make classes no page lists. The fixture
// registers the package before each test, so in one process later tests register again over lists
// already filled. The exact lists therefore hold only while a repeated registration adds nothing.
class Palette : public ::testing::Test {
protected:
  void SetUp() override { RegisterKavlonDesignTime(); }
};

TEST_F(Palette, PagesHoldTheComponentsInRegistrationOrder) {
  using V = std::vector<std::string>;
  // Vector equality compares order as well as content, so a moved registration fails just as a
  // dropped one does.
  EXPECT_EQ(Designer().Pages(), (V{"KvClient", "KvServer", "KvDatabase", "KvAddin"}));
  EXPECT_EQ(Designer().PageClasses("KvClient"),
            (V{"TRequest", "TKvVDataset", "TTableMan", "TQueryMan", "TStoredprocMan", "TKvAutoLock", "TClientSockel",
               "TClientLocal", "TRequestLocal"}));
  EXPECT_EQ(Designer().PageClasses("KvServer"),
            (V{"TKavlon", "TBOManager", "TKvSessionPool", "TKvLockFile", "TKvLockFileSingle", "TKvLockMem", "TUIDGen",
               "TUidGenText", "TGroupMgr", "TKvObjectPool", "TKavlonSockel", "TKavlonLocal", "TKvDatasetProvider"}));
  EXPECT_EQ(Designer().PageClasses("KvDatabase"),
            (V{"TKvBDEDataProvider", "TKavlonDataProvider", "TKvEventDataProvider"}));
  EXPECT_EQ(Designer().PageClasses("KvAddin"), (V{"TTextBank", "TKvDBContainer", "TKvDeltaServer", "TKVDeltaClient",
                                                  "TKVServerFileService", "TKVClientFileService"}));
}

TEST_F(Palette, InstallingTwiceRegistersOnce) {
  // SetUp has already registered once, so this is at least the second call; doubled entries would
  // give KvClient 18 classes instead of 9.
  RegisterKavlonDesignTime();
  EXPECT_EQ(Designer().PageClasses("KvClient").size(), 9u);
  EXPECT_EQ(Designer().PageClasses("KvServer").size(), 13u);
  EXPECT_EQ(Designer().PageClasses("KvDatabase").size(), 3u);
  EXPECT_EQ(Designer().PageClasses("KvAddin").size(), 6u);
}

TEST_F(Palette, EveryPaletteClassIsMadeDesigned) {
  TComponent form(nullptr);
  // The classes come from the pages themselves, 9 + 13 + 3 + 6 = 31 now, so a newly registered one
  // is covered without a change here.
  for (const std::string& page : Designer().Pages())
    for (const std::string& cls : Designer().PageClasses(page)) {
      SCOPED_TRACE(cls);
      TComponent* c = TDesignRegistry::CreateComponent(cls, &form);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(FormClassName(c), cls);
      EXPECT_TRUE(c->ComponentState().Contains(csDesigning));
      delete c;
    }
}

TEST_F(Palette, LocalSocketsAreOffThePaletteYetFormsMakeThem) {
  for (const char* cls : {"TLocalServer", "TLocalClient"}) EXPECT_EQ(Designer().PageOf(cls), "") << cls;
  // The contrast to the two checks above, which a PageOf that found no class at all would also
  // pass.
  EXPECT_EQ(Designer().PageOf("TKvLockMem"), "KvServer");
  std::unique_ptr<TComponent> form = ReadForm(R"(object Form1: TComponent
  object Server1: TLocalServer
    Threading = True
  end
  object Client1: TLocalClient
    Server = Server1
  end
end)");
  // The cast gives null for a missing component and for one of another class alike, so the asserts
  // below catch both before the pointers are used.
  auto* server = dynamic_cast<TLocalServer*>(form->FindComponent("Server1"));
  auto* client = dynamic_cast<TLocalClient*>(form->FindComponent("Client1"));
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(server->Threading());
  EXPECT_EQ(client->Server(), server);
}

}  // namespace
}  // namespace kv
