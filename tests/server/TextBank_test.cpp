// The text bank (named texts under one lock) and the dataset container
// (named datasets lent to one thread at a time), with their forms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/TextForm.h"
#include "platform/rtl/Exceptions.h"
#include "server/TextBank.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VectorDataset.h"

namespace kv {
namespace {

using kvtest::ErrorOf;
using kvtest::TVectorDataset;
using namespace std::chrono_literals;

// Runs during static initialisation, before any test, so that ReadForm can create a TVectorDataset
// from its class name.
[[maybe_unused]] const bool bankTestRegistered = [] {
  RegisterClass<TVectorDataset>("TVectorDataset", "TComponent");
  return true;
}();

// ---- text bank -----------------------------------------------------------

TEST(TextBank, SetAndGetTextsByName) {
  TTextBank bank(nullptr);
  // Asking for an unknown name gives an empty text and adds no item.
  EXPECT_EQ(bank.GetText("missing"), "");
  EXPECT_EQ(bank.TextItems()->Count(), 0);

  struct Case {
    const char* given;
    const char* read;
  };
  // Texts are kept as lines, and reading ends each line with CRLF whatever break was given. So
  // "select 1" gains an ending, blank lines in the middle survive, and an empty text has no lines
  // and stays empty.
  for (const Case& k : {Case{"select 1", "select 1\r\n"}, Case{"a\nb\r\nc\r\n", "a\r\nb\r\nc\r\n"}, Case{"", ""},
                        Case{"x\r\n\r\ny", "x\r\n\r\ny\r\n"}}) {
    SCOPED_TRACE(k.given);
    bank.SetText("Query", k.given);
    // Names match without regard to case, while the item keeps the spelling it was first given.
    EXPECT_EQ(bank.GetText("QUERY"), k.read);
    EXPECT_EQ(bank.GettextByIndex(0), k.read);
  }
  EXPECT_EQ(bank.TextItems()->Count(), 1);  // replaced, never appended again
  EXPECT_EQ(bank.TextItems()->GetItem(0)->Name(), "Query");

  bank.SetText("other", "two\r\nlines");
  EXPECT_EQ(bank.TextItems()->IndexOfName("OTHER"), 1);
  EXPECT_EQ(bank.GettextByIndex(1), "two\r\nlines\r\n");
  EXPECT_THROW(bank.GettextByIndex(2), EListError);
  EXPECT_THROW(bank.GettextByIndex(-1), EListError);
}

TEST(TextBank, ItemsNameThemselvesAndCopy) {
  TTextBank bank(nullptr);
  TTextItem* item = bank.TextItems()->Add();
  EXPECT_EQ(item->Name(), "TTextItem");  // the display name when added
  item->SetName("");
  // With no name of its own, an item shows its class name instead.
  EXPECT_EQ(item->DisplayName(), "TTextItem");
  item->SetName("q");
  EXPECT_EQ(item->DisplayName(), "q");
  item->Text()->Add("line");

  TTextBank copy(nullptr);
  copy.SetTextItems(bank.TextItems());
  ASSERT_EQ(copy.TextItems()->Count(), 1);
  EXPECT_EQ(copy.GetText("q"), "line\r\n");
  bank.SetText("q", "changed");
  EXPECT_EQ(copy.GetText("q"), "line\r\n");  // a copy, not shared lines

  // Assigning to an index overwrites the contents of the item there, so the copy picks up the text
  // changed since.
  copy.TextItems()->SetItem(0, bank.TextItems()->GetItem(0));
  EXPECT_EQ(copy.GetText("q"), "changed\r\n");
}

// Threads 0 and 2 keep replacing the same text while threads 1 and 3 read it. Each read must give
// one of the two complete texts.
TEST(TextBank, ThreadsReadWholeTexts) {
  TTextBank bank(nullptr);
  // The two texts share no line and differ in length, so a read in the middle of a replacement
  // would match neither.
  const std::string one = "a\r\nb\r\n", two = "ccc\r\nddd\r\neee\r\n";
  bank.SetText("t", one);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t % 2 == 0) {
          bank.SetText("t", i % 2 ? one : two);
          // Each writer goes through ten names of its own 30 times, so adding and replacing items
          // also runs against the readers.
          bank.SetText("n" + std::to_string(t) + "_" + std::to_string(i % 10), "x");
        } else {
          const std::string got = bank.GetText("T");
          if (got != one && got != two) torn.store(true);
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  // One shared text plus ten names from each of the two writers makes 21.
  EXPECT_EQ(bank.TextItems()->Count(), 1 + 2 * 10);  // no name made twice
}

TEST(TextBank, FormRoundTrip) {
  auto root = ReadForm(
      "object Texts: TTextBank\n"
      "  TextItems = <\n"
      "    item\n"
      "      Name = 'Orders'\n"
      "      Text.Strings = (\n"
      "        'select *'\n"
      "        'from orders')\n"
      "    end\n"
      "    item\n"
      "      Name = 'Empty'\n"
      "    end>\n"
      "end\n");
  auto* bank = dynamic_cast<TTextBank*>(root.get());
  ASSERT_NE(bank, nullptr);
  EXPECT_EQ(bank->GetText("orders"), "select *\r\nfrom orders\r\n");
  EXPECT_EQ(bank->GetText("Empty"), "");
  EXPECT_EQ(bank->TextItems()->Count(), 2);
  // The saved text is not compared with the input above but with a second save after reading it
  // back, so only a stable form is required.
  const std::string saved = SaveForm(bank);
  auto again = ReadForm(saved);
  EXPECT_EQ(SaveForm(again.get()), saved);
  EXPECT_EQ(dynamic_cast<TTextBank*>(again.get())->GetText("ORDERS"), "select *\r\nfrom orders\r\n");
}

// ---- dataset container ---------------------------------------------------

class Container : public ::testing::Test {
protected:
  // Adds the item before assigning the dataset, so a refused dataset still leaves a named item in
  // the box.
  TDBItem* Item(const std::string& aName, TDataSet* aDataset) {
    TDBItem* item = box.Container()->Add();
    item->SetName(aName);
    item->SetDataset(aDataset);
    return item;
  }
  // Borrows on a thread of its own and gives the dataset back there; the
  // future is ready once the borrow went through.
  std::future<TDataSet*> BorrowElsewhere(const std::string& aName) {
    // Borrow and Back run on the same thread because a hold belongs to the thread that took it. A
    // future from std::async waits for its thread when destroyed, so a borrow that never gets
    // through would hang the test, not just fail it.
    return std::async(std::launch::async, [this, aName] {
      TDataSet* got = box.Borrow(aName);
      if (got) box.Back(got);
      return got;
    });
  }
  // Declared before the datasets and therefore destroyed after them: at teardown the items still
  // exist when their datasets go.
  TKvDBContainer box{nullptr};
  TVectorDataset orders{nullptr}, parts{nullptr};
};

TEST_F(Container, OneDatasetPerContainer) {
  TDBItem* a = Item("Orders", &orders);
  TDBItem* b = Item("Parts", nullptr);
  EXPECT_EQ(ErrorOf([&] { b->SetDataset(&orders); }), "Can not assign same dataset");
  // Even the item that already holds the dataset may not be given it again.
  EXPECT_EQ(ErrorOf([&] { a->SetDataset(&orders); }), "Can not assign same dataset");
  EXPECT_THROW(a->SetDataset(&orders), KvException);
  // A refused assignment leaves the item as it was.
  EXPECT_EQ(b->Dataset(), nullptr);
  b->SetDataset(nullptr);  // nil is no dataset: several items may be empty
  Item("Spare", nullptr);

  // Another container may hold the same dataset.
  TKvDBContainer other(nullptr);
  TDBItem* c = other.Container()->Add();
  c->SetDataset(&orders);
  EXPECT_EQ(c->Dataset(), &orders);

  EXPECT_EQ(box.Container()->IndexOfName("ORDERS"), 0);
  EXPECT_EQ(box.Container()->IndexOf(&orders), 0);
  EXPECT_EQ(box.Container()->IndexOf(&parts), -1);
  EXPECT_EQ(a->DisplayName(), "Orders");
  EXPECT_EQ(box.Container()->Add()->Name(), "TDBItem");

  // Moving a dataset to another item: free it first.
  a->SetDataset(nullptr);
  // Possible only now that the first item has let go; the dataset's index moves from 0 to 1.
  b->SetDataset(&orders);
  EXPECT_EQ(box.Container()->IndexOf(&orders), 1);
}

TEST_F(Container, DestroyedDatasetLeavesItsItem) {
  auto temp = std::make_unique<TVectorDataset>(nullptr);
  TDBItem* item = Item("Temp", temp.get());
  TKvDBContainer other(nullptr);
  other.Container()->Add()->SetDataset(temp.get());
  // Both containers must hear of this, or their items would keep a pointer to freed memory.
  temp.reset();
  EXPECT_EQ(item->Dataset(), nullptr);
  EXPECT_EQ(other.Container()->GetItem(0)->Dataset(), nullptr);
  EXPECT_EQ(box.Borrow("temp"), nullptr);

  // A container that goes first leaves nothing for the dataset to tell.
  auto later = std::make_unique<TVectorDataset>(nullptr);
  {
    TKvDBContainer gone(nullptr);
    gone.Container()->Add()->SetDataset(later.get());
  }
  later.reset();
}

TEST_F(Container, MissingNamesAndEmptyItemsNeverWait) {
  Item("Orders", &orders);
  TDBItem* empty = Item("Empty", nullptr);
  EXPECT_EQ(box.Borrow("nothing"), nullptr);
  box.Back(&parts);  // held by no item
  box.Back(nullptr);

  // An empty item's borrow takes nothing, so a later borrower of the item
  // (once it has a dataset) goes straight through.
  EXPECT_EQ(box.Borrow("empty"), nullptr);
  empty->SetDataset(&parts);
  auto other = BorrowElsewhere("EMPTY");
  // The result is kept, not asserted at once, so that a stuck borrower can be released before
  // get() waits for it.
  const bool through = other.wait_for(5s) == std::future_status::ready;
  // Had the empty borrow taken a hold on this thread, the item would now be found through its new
  // dataset and released.
  if (!through) box.Back(&parts);  // lets a stuck borrower go
  EXPECT_TRUE(through);
  EXPECT_EQ(other.get(), &parts);
}

TEST_F(Container, SecondBorrowerWaitsForTheFirstBack) {
  Item("Orders", &orders);
  Item("Parts", &parts);
  // This thread now holds the item until it has given back every borrow.
  ASSERT_EQ(box.Borrow("orders"), &orders);

  auto waiting = BorrowElsewhere("ORDERS");
  auto independent = BorrowElsewhere("parts");
  EXPECT_EQ(independent.wait_for(5s), std::future_status::ready);  // other items lend freely
  EXPECT_EQ(independent.get(), &parts);
  // Still waiting after a while, although the borrow of the other item has already gone through.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  // Re-entrant on the holding thread: one back per borrow.
  EXPECT_EQ(box.Borrow("orders"), &orders);
  // Gives back one of two borrows, so the item stays held and the other thread keeps waiting.
  box.Back(&orders);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  // A give-back from a thread that does not hold it changes nothing.
  std::async(std::launch::async, [&] { box.Back(&orders); }).get();
  // The get() above made sure the foreign give-back had finished before this check.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  box.Back(&orders);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), &orders);
}

TEST_F(Container, ManyThreadsTakeTurns) {
  Item("Orders", &orders);
  // Counts the threads holding the dataset now, the highest such count seen, and the completed
  // turns.
  std::atomic<int> inside{0}, most{0}, turns{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        TDataSet* ds = box.Borrow("orders");
        if (!ds) continue;
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
        // once another thread has recorded a value at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        // Gives the other threads a chance to run while the dataset is held, so that a broken lock
        // would show as an overlap.
        std::this_thread::yield();
        // Must come before Back: the next borrower may enter at once and would otherwise be
        // counted as a second one inside.
        inside.fetch_sub(1);
        turns.fetch_add(1);
        box.Back(ds);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  // Six threads with 50 turns each; a null borrow skips its turn and would make the sum fall
  // short.
  EXPECT_EQ(turns.load(), 300);
}

TEST_F(Container, FormRoundTripKeepsTheReferences) {
  TKvDBContainer form(nullptr);
  form.SetName("Sets");
  // Owned by the form, which is why it is saved with it and found again by name after loading.
  auto* ds = new TVectorDataset(&form);
  ds->SetName("Orders1");
  TKvDBContainer* bin = &form;
  TDBItem* item = bin->Container()->Add();
  item->SetName("Orders");
  item->SetDataset(ds);
  bin->Container()->Add()->SetName("Spare");

  const std::string saved = SaveForm(&form);
  // The reference is written as the component's name and resolved to the newly created dataset on
  // reading.
  EXPECT_NE(saved.find("Dataset = Orders1"), std::string::npos) << saved;
  auto again = ReadForm(saved);
  auto* bin2 = dynamic_cast<TKvDBContainer*>(again.get());
  auto* ds2 = dynamic_cast<TVectorDataset*>(again->FindComponent("Orders1"));
  ASSERT_TRUE(bin2 && ds2);
  ASSERT_EQ(bin2->Container()->Count(), 2);
  EXPECT_EQ(bin2->Container()->GetItem(0)->Dataset(), ds2);
  EXPECT_EQ(bin2->Container()->GetItem(1)->Name(), "Spare");
  EXPECT_EQ(SaveForm(again.get()), saved);
  EXPECT_EQ(bin2->Borrow("orders"), ds2);
  // Gives the dataset back before it is deleted further down.
  bin2->Back(ds2);

  // Copying the collection keeps names and datasets; the copy is told too.
  TKvDBContainer copy(nullptr);
  copy.SetContainer(bin2->Container());
  // The same dataset is allowed here because the rule against sharing applies within one
  // container.
  EXPECT_EQ(copy.Container()->GetItem(0)->Dataset(), ds2);
  // The loaded container and the copy both refer to this dataset, so its end must empty the items
  // of both.
  delete ds2;
  EXPECT_EQ(copy.Container()->GetItem(0)->Dataset(), nullptr);
  EXPECT_EQ(bin2->Container()->GetItem(0)->Dataset(), nullptr);
}

}  // namespace
}  // namespace kv
