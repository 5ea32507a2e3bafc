/*
 * Checks how a call text is split into a name and arguments and handed to the item of that name,
 * or to the manager's own handler when no item has it. Execute takes the whole text, while
 * RunEvent takes a name with a ready argument list and looks at items only. The handlers append to
 * one shared log, so its final comparison covers both the routing and the order of the calls. A
 * second test covers item names, copying between managers and loading from form text.
 */
#include "server/BusinessObjects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KvParams.h"
#include "platform/classes/StringLists.h"
#include "platform/classes/TextForm.h"
#include "platform/db/DataSet.h"

using namespace kv;

namespace {

// Runs a call text through the manager.
bool RunCall(TBOManager& m, const std::string& text) {
  TkvParams params, results;
  TDataSet* dataset = nullptr;
  bool autoFree = true;
  return m.Execute(nullptr, text, &params, &results, dataset, autoFree);
}

}  // namespace

TEST(BusinessObjects, CallsReachTheirItemOrTheManagersHandler) {
  TBOManager m(nullptr);
  std::vector<std::string> log;
  auto record = [&](const std::string& who, TStrings* args) {
    std::string line = who;
    for (int i = 0; i < args->Count(); ++i) line += "|" + args->Strings(i);
    log.push_back(line);
  };
  TBOItem* totals = m.BOItems()->Add();
  totals->SetName("Totals");
  totals->OnExecute = [&](TBOItem* Sender, TkvUser*, TStrings* sParams, TkvParams*, TkvParams* aResult, TDataSet*&,
                          bool&) {
    record("item:" + Sender->Name(), sParams);
    aResult->Add("SUM", Variant(int32_t(42)));
    return true;
  };
  TBOItem* silent = m.BOItems()->Add();
  silent->SetName("Silent");  // no handler

  // Has to run before the manager's handler is set below; afterwards the same text would succeed.
  EXPECT_FALSE(RunCall(m, "Other(1)")) << "no generic handler";
  m.OnExecute = [&](TObject* Sender, TkvUser*, const std::string& aName, TStrings* sParams, TkvParams*, TkvParams*,
                    TDataSet*&, bool&) {
    record("manager:" + aName + (Sender == &m ? "" : "?"), sParams);
    return true;
  };

  // Blanks around the name and arguments are dropped and the quoted comma does not split, so three
  // arguments arrive: 1, then a, b as one, then x.
  EXPECT_TRUE(RunCall(m, " TOTALS ( 1, \"a, b\" , x ) "));
  EXPECT_TRUE(RunCall(m, "Other(7)"));
  EXPECT_TRUE(RunCall(m, "Bare"));
  EXPECT_FALSE(RunCall(m, "silent(1)")) << "an item without a handler does not fall back";
  EXPECT_EQ(log, (std::vector<std::string>{"item:Totals|1|a, b|x", "manager:Other|7", "manager:Bare"}));

  TDataSet* dataset = nullptr;
  bool autoFree = true;
  TStringList args;
  TkvParams params, results;
  EXPECT_TRUE(m.RunEvent("totals", nullptr, &args, &params, &results, dataset, autoFree));
  EXPECT_EQ(results.GetValues("SUM", Variant::Null()).AsInteger(), 42);
  EXPECT_FALSE(m.RunEvent("Silent", nullptr, &args, &params, &results, dataset, autoFree));
  // The manager's handler is still set and would return true, so False here shows that RunEvent
  // does not fall back to it.
  EXPECT_FALSE(m.RunEvent("missing", nullptr, &args, &params, &results, dataset, autoFree));
  EXPECT_EQ(m.Getnames("SILENT"), silent);
  EXPECT_EQ(m.Getnames("missing"), nullptr);
}

TEST(BusinessObjects, ItemsNamesAndForms) {
  TBOManager m(nullptr);
  TBOItem* item = m.BOItems()->Add();
  EXPECT_EQ(item->Name(), "TBOItem") << "named with its display name when added";
  item->SetName("Orders");
  item->SetNote("monthly");
  EXPECT_EQ(item->DisplayName(), "Orders - monthly");
  item->OnExecute = [](TBOItem*, TkvUser*, TStrings*, TkvParams*, TkvParams*, TDataSet*&, bool&) { return true; };
  EXPECT_EQ(m.BOItems()->IndexOfName("ORDERS"), 0);
  EXPECT_EQ(m.BOItems()->IndexOfName("none"), -1);

  TBOManager copy(nullptr);
  // The items are copied into copy's own collection; the note and the handler stay behind.
  copy.SetBOItems(m.BOItems());
  ASSERT_EQ(copy.BOItems()->Count(), 1);
  EXPECT_EQ(copy.BOItems()->GetItem(0)->Name(), "Orders");
  EXPECT_EQ(copy.BOItems()->GetItem(0)->Note(), "") << "names only";
  EXPECT_FALSE(copy.BOItems()->GetItem(0)->OnExecute);

  auto root = ReadForm(
      "object BO: TBOManager\n"
      "  BOItems = <\n"
      "    item\n"
      "      Name = 'Totals'\n"
      "      Note = 'sums'\n"
      "    end>\n"
      "end\n");
  // A borrowed pointer: root keeps ownership of the loaded manager.
  auto* loaded = dynamic_cast<TBOManager*>(root.get());
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->BOItems()->Count(), 1);
  EXPECT_EQ(loaded->BOItems()->GetItem(0)->DisplayName(), "Totals - sums");
}
