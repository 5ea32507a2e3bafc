/*
 * Exercises the reader and writer of text forms together with the property registry that drives
 * both. The test classes are registered during static initialization, with accessors and sometimes
 * a default per property; the tests then load text into a TWidget, look at its fields and often
 * save it again to compare the text. The Loaded overrides append names to the shared loadedOrder
 * vector, so a test that checks the order has to clear it before loading. Error tests expect an
 * exception and a form left without new components.
 */
#include "platform/classes/TextForm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/Exceptions.h"

namespace formtest {

using namespace kv;

enum TColorMode { cmNone, cmRed, cmGreen, cmBlue };
// These names are the spelling used in a form: cmBlue is written as that word, cmgreen still reads
// as cmGreen, and cmPurple raises an error.
KV_ENUM_INFO(TColorMode, cmNone, cmRed, cmGreen, cmBlue)
enum TFlag { flA, flB, flC, flD };
// A set is written as these names in brackets, such as [flA, flC]; an unlisted one such as flZ
// makes the whole value invalid.
KV_ENUM_INFO(TFlag, flA, flB, flC, flD)
using TFlags = TSet<TFlag>;

// Grows with each load that reaches Loaded. Just one test clears and reads it, so entries from
// other tests may be in it at any time.
std::vector<std::string> loadedOrder;

// A property group owned by a component.
class TConnectProp : public TPersistent {
public:
  // Called with the widget while that is still being constructed, so it may store the pointer but
  // must not use it.
  explicit TConnectProp(TPersistent* owner) : owner_(owner) {}
  TPersistent* GetOwner() const override { return owner_; }
  int32_t Port() const { return port_; }
  void SetPort(int32_t v) { port_ = v; }
  std::string Host;
  std::vector<std::string> Aliases;

private:
  // Not owned. The widget contains this object as a member, so the pointer stays valid for as long
  // as the object lives.
  TPersistent* owner_;
  // Has to equal the default given at registration, or an untouched widget would save a
  // ConnectProp.Port line.
  int32_t port_ = 211;
};

// The item class of TWidget's collection. Fields left at zero or empty are not written: the first
// item of kFullForm has no Color line, the second has nothing but Color.
class TEntry : public TCollectionItem {
public:
  std::string Name;
  int32_t Size = 0;
  TColorMode Color = cmNone;
};

class TWidget : public TComponent {
public:
  // Handing over the TEntry class lets the collection create its own items while a form is read,
  // which is why the tests can cast items to TEntry.
  explicit TWidget(TComponent* owner)
      : TComponent(owner), connect_(this), items_(this, TCollection::ItemClass<TEntry>()) {}

  // This initialiser, like those of Active, Color and Flags, is repeated as the registered
  // default. Change both together, since a value equal to the default is left out when saving.
  int32_t Port = 8899;
  int64_t Big = 0;
  double Ratio = 0;
  bool Active = true;
  std::string Caption;
  TColorMode Color = cmNone;
  TFlags Flags{flB};
  std::vector<std::string> Lines;
  // Registered with Stored(false): SaveForm skips it even when it is set.
  std::string Secret;

  TComponent* Link() const { return link_; }
  // Goes through SetComponentRef instead of a plain assignment; Notification below does the other
  // half by clearing the pointer when the target is removed.
  void SetLink(TComponent* v) { SetComponentRef<TComponent>(this, link_, v); }
  TConnectProp* ConnectProp() { return &connect_; }
  TOwnedCollection* Items() { return &items_; }

  // Compares with link_ because notices also arrive for components other than the linked one.
  // Without the reset, Link() would dangle once the target is deleted.
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == opRemove && c == link_) link_ = nullptr;
  }
  // Runs its checks during every successful load of a widget: reading is over, but loading is not.
  // They come before the base call, because csLoading is expected to be gone once the load has
  // finished.
  void Loaded() override {
    EXPECT_TRUE(ComponentState().Contains(csLoading));
    EXPECT_FALSE(ComponentState().Contains(csReading));
    loadedOrder.push_back(Name());
    TComponent::Loaded();
  }

private:
  TComponent* link_ = nullptr;
  TConnectProp connect_;
  TOwnedCollection items_;
};

class TGadget : public TComponent {
public:
  using TComponent::TComponent;
  int32_t Size = 10;
  TWidget* Peer() const { return peer_; }
  // The parameter type limits what a form may name here: a reference to another gadget is refused
  // as an invalid property value.
  void SetPeer(TWidget* v) { SetComponentRef(this, peer_, v); }
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == opRemove && c == peer_) peer_ = nullptr;
  }
  void Loaded() override {
    loadedOrder.push_back(Name());
    TComponent::Loaded();
  }

private:
  TWidget* peer_ = nullptr;
};

// Not registered itself: it has the properties of TGadget.
class TSubGadget : public TGadget {
public:
  using TGadget::TGadget;
};

// The lambda runs while this constant is initialised, so the classes are known before a test looks
// one up.
const bool registered = [] {
  // Port goes through its getter and setter methods. Host and Aliases are plain fields, read
  // through a member pointer and written by a small lambda.
  RegisterClass<TConnectProp>("TConnectProp", "TPersistent")
      .Int("Port", &TConnectProp::Port, &TConnectProp::SetPort, 211)
      .String("Host", &TConnectProp::Host, [](TConnectProp* p, const std::string& v) { p->Host = v; })
      .Strings("Aliases", &TConnectProp::Aliases,
               [](TConnectProp* p, const std::vector<std::string>& v) { p->Aliases = v; });
  // Makes a setter from a member pointer: field(&TWidget::Port) returns a lambda that does o->Port
  // = v. The generic parameters let one helper serve all the field types here.
  auto field = [](auto member) { return [member](auto* o, auto v) { o->*member = v; }; };
  RegisterClass<TEntry>("TEntry", "TCollectionItem")
      .String("Name", &TEntry::Name, field(&TEntry::Name))
      .Int("Size", &TEntry::Size, field(&TEntry::Size))
      .Enum("Color", &TEntry::Color, field(&TEntry::Color));
  // SaveForm writes properties in the order of this chain, after the inherited ones, so reordering
  // it changes the text that kFullForm is compared with. Stored(false) applies to the property
  // registered just before it, Secret.
  RegisterClass<TWidget>("TWidget", "TComponent")
      .Int("Port", &TWidget::Port, field(&TWidget::Port), 8899)
      .Int64("Big", &TWidget::Big, field(&TWidget::Big))
      .Float("Ratio", &TWidget::Ratio, field(&TWidget::Ratio))
      .Bool("Active", &TWidget::Active, field(&TWidget::Active), true)
      .String("Caption", &TWidget::Caption, field(&TWidget::Caption))
      .Enum("Color", &TWidget::Color, field(&TWidget::Color), cmNone)
      .Set("Flags", &TWidget::Flags, field(&TWidget::Flags), {flB})
      .Strings("Lines", &TWidget::Lines, field(&TWidget::Lines))
      .Persistent("ConnectProp", &TWidget::ConnectProp)
      .Collection("Items", &TWidget::Items)
      .Component("Link", &TWidget::Link, &TWidget::SetLink)
      .String("Secret", &TWidget::Secret, field(&TWidget::Secret))
      .Stored(false);
  RegisterClass<TGadget>("TGadget", "TComponent")
      .Int("Size", &TGadget::Size, field(&TGadget::Size), 10)
      .Component("Peer", &TGadget::Peer, &TGadget::SetPeer);
  return true;
}();

// Every kind of value, as SaveForm writes it.
const char* const kFullForm =
    "object Form1: TWidget\n"
    "  Tag = 7\n"
    "  Port = 9001\n"
    "  Big = -9000000000\n"
    "  Ratio = -2.5\n"
    "  Active = False\n"
    "  Caption = 'It''s'#13#10'ok'\n"
    "  Color = cmBlue\n"
    "  Flags = [flA, flC]\n"
    "  Lines.Strings = (\n"
    "    'a'\n"
    "    ''\n"
    "    '#1 b')\n"
    "  ConnectProp.Port = 9000\n"
    "  ConnectProp.Host = 'db.local'\n"
    "  ConnectProp.Aliases.Strings = (\n"
    "    'x')\n"
    "  Items = <\n"
    "    item\n"
    "      Name = 'x'\n"
    "      Size = 3\n"
    "    end\n"
    "    item\n"
    "      Color = cmRed\n"
    "    end>\n"
    "  Link = Gadget2\n"
    "  object Gadget1: TGadget\n"
    "    Size = 3\n"
    "    Peer = Form1\n"
    "  end\n"
    "  object Gadget2: TGadget\n"
    "    Tag = 5\n"
    "  end\n"
    "end\n";

std::string FullForm() { return kFullForm; }

TEST(TextForm, LoadSetsEveryKindOfValue) {
  // Earlier loads in the same process may have left names here, which would spoil the order check
  // below.
  loadedOrder.clear();
  TWidget form(nullptr);
  LoadForm(&form, FullForm());

  EXPECT_EQ(form.Name(), "Form1");
  EXPECT_EQ(form.Tag(), 7);
  EXPECT_EQ(form.Port, 9001);
  // Lies outside the 32-bit range, so it shows that the value keeps its full 64 bits.
  EXPECT_EQ(form.Big, -9000000000LL);
  EXPECT_EQ(form.Ratio, -2.5);
  EXPECT_FALSE(form.Active);
  // The doubled quote reads as one quote, #13#10 as CR and LF, and adjacent pieces join without a
  // plus sign.
  EXPECT_EQ(form.Caption, "It's\r\nok");
  EXPECT_EQ(form.Color, cmBlue);
  EXPECT_EQ(form.Flags, (TFlags{flA, flC}));
  EXPECT_EQ(form.Lines, (std::vector<std::string>{"a", "", "#1 b"}));
  EXPECT_EQ(form.ConnectProp()->Port(), 9000);
  EXPECT_EQ(form.ConnectProp()->Host, "db.local");
  EXPECT_EQ(form.ConnectProp()->Aliases, std::vector<std::string>{"x"});
  // Stops the test here on a wrong count, as the next lines index both items.
  ASSERT_EQ(form.Items()->Count(), 2);
  auto* e0 = static_cast<TEntry*>(form.Items()->Items(0));
  auto* e1 = static_cast<TEntry*>(form.Items()->Items(1));
  EXPECT_EQ(e0->Name, "x");
  EXPECT_EQ(e0->Size, 3);
  EXPECT_EQ(e1->Color, cmRed);

  ASSERT_EQ(form.ComponentCount(), 2);
  auto* g1 = dynamic_cast<TGadget*>(form.FindComponent("Gadget1"));
  auto* g2 = dynamic_cast<TGadget*>(form.FindComponent("Gadget2"));
  ASSERT_TRUE(g1 && g2);
  EXPECT_EQ(g1->Size, 3);
  EXPECT_EQ(g2->Tag(), 5);
  // The root can be referred to by its own name, even from an object nested inside it.
  EXPECT_EQ(g1->Peer(), &form);
  EXPECT_EQ(form.Link(), g2);  // a reference forward to a later object
  // The owned components are told first, in the order of the text, and the root last.
  EXPECT_EQ(loadedOrder, (std::vector<std::string>{"Gadget1", "Gadget2", "Form1"}));
  // The * operator intersects the sets, so an empty result means that none of the three loading
  // flags is still set.
  for (TComponent* c : {static_cast<TComponent*>(&form), static_cast<TComponent*>(g1)})
    EXPECT_TRUE((c->ComponentState() * TComponentState{csLoading, csReading, csFixups}).empty());

  // The references are kept safe: whichever dies, the other forgets it.
  delete g2;
  // Deleting g2 reached the form's Notification, which cleared the link.
  EXPECT_EQ(form.Link(), nullptr);
}

TEST(TextForm, SaveLoadSaveIsStable) {
  TWidget form(nullptr);
  LoadForm(&form, FullForm());
  // Set after loading so that the comparison below fails if the value finds its way into the text.
  form.Secret = "not stored";
  std::string saved = SaveForm(&form);
  // Compares the whole text, so indentation, property order and omitted defaults all count.
  EXPECT_EQ(saved, FullForm());

  // ReadForm picks the class from the header and creates the root itself; the caller owns the
  // result.
  std::unique_ptr<TComponent> copy = ReadForm(saved);
  ASSERT_NE(dynamic_cast<TWidget*>(copy.get()), nullptr);
  EXPECT_EQ(SaveForm(copy.get()), saved);
  EXPECT_EQ(static_cast<TWidget*>(copy.get())->Secret, "");

  // Defaults are left out.
  TWidget fresh(nullptr);
  // With no name the header holds just the class, and no property line follows because each value
  // equals its default.
  EXPECT_EQ(SaveForm(&fresh), "object TWidget\nend\n");
}

TEST(TextForm, ReaderAcceptsTheWholeNotation) {
  // Uses forms the writer does not produce: CRLF line ends, property names in other case, strings
  // joined with +, hex numbers and a list on one line. #$41 is 65, 'A', and #66 is 'B', so the
  // caption ends in "lineAB"; $10 is 16.
  const char* text =
      "object F: TWidget\r\n"
      "  caption = 'long ' +\r\n"
      "    'line'#$41#66\r\n"
      "  Port = $10\r\n"
      "  Ratio = 1.5e3\r\n"
      "  COLOR = cmgreen\r\n"
      "  Lines = ('one' 'two')\r\n"
      "  Link = F.G\r\n"
      "  object G: TGadget\r\n"
      "    object Inner: TGadget\r\n"  // nested objects still belong to the root
      "      Size = -4\r\n"
      "      Peer = nil\r\n"
      "    end\r\n"
      "  end\r\n"
      "end";
  TWidget form(nullptr);
  LoadForm(&form, text);
  EXPECT_EQ(form.Caption, "long lineAB");
  EXPECT_EQ(form.Port, 16);
  EXPECT_EQ(form.Ratio, 1500);
  EXPECT_EQ(form.Color, cmGreen);
  EXPECT_EQ(form.Lines, (std::vector<std::string>{"one", "two"}));
  // The text says F.G, a path that starts with the root's own name.
  EXPECT_EQ(form.Link(), form.FindComponent("G"));
  auto* inner = dynamic_cast<TGadget*>(form.FindComponent("Inner"));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Owner(), &form);
  EXPECT_EQ(inner->Size, -4);
  // Inner was nested in G but is saved directly under the root, which owns it. Its nil Peer leaves
  // no line.
  EXPECT_NE(SaveForm(&form).find("  object Inner: TGadget\n    Size = -4\n  end\n"), std::string::npos);
}

TEST(TextForm, FillsComponentsTheRootAlreadyOwns) {
  TWidget form(nullptr);
  auto* g = new TGadget(&form);
  g->SetName("G");
  // G is matched by name with the gadget created above, so the count stays at 1 and g itself
  // receives the Size.
  LoadForm(&form, "object F: TWidget\n object G: TGadget\n Size = 1\n end\nend\n");
  EXPECT_EQ(form.ComponentCount(), 1);
  EXPECT_EQ(g->Size, 1);
  // Once only; a failed read leaves what was there before.
  EXPECT_THROW(LoadForm(&form, "object F: TWidget\n object G: TGadget\n end\n object G: TGadget\n end\nend\n"),
               EComponentError);
  // The failed load removes nothing it did not create: the same gadget is still there.
  EXPECT_EQ(form.ComponentCount(), 1);
  EXPECT_EQ(form.Components(0), g);
}

struct ErrorCase {
  const char* body;  // between the root's header and its end
  const char* message;
};

TEST(TextForm, ErrorsNameTheLineAndLeaveNothingBehind) {
  const ErrorCase cases[] = {
      {"  object G: TNope\n  end\n", "Class TNope not found (line 2)"},
      {"  Nope = 1\n", "Property Nope does not exist (line 2)"},
      {"  Port = 1\n  ConnectProp.Nope = 1\n", "Property Nope does not exist (line 3)"},
      {"  Port.Value = 1\n", "Invalid property path (line 2)"},
      {"  Color = cmPurple\n", "Invalid property value (line 2)"},
      {"  Flags = [flA, flZ]\n", "Invalid property value (line 2)"},
      {"  Active = 1\n", "Invalid property value (line 2)"},
      {"  Port = 'x'\n", "Invalid property value (line 2)"},
      {"  Port = 3000000000\n", "Invalid property value (line 2)"},
      {"  Big = 99999999999999999999\n", "Invalid property value (line 2)"},
      {"  ConnectProp = 1\n", "Invalid property value (line 2)"},
      {"  Caption = 'open\n", "Invalid string constant (line 2)"},
      {"  Caption = #300\n", "Invalid string constant (line 2)"},
      {"  Link = Ghost\n", "Unresolved reference: Ghost (line 2)"},
      {"  object G: TGadget\n    Peer = H\n  end\n  object H: TGadget\n  end\n",
       "Invalid property value (line 3)"},  // a gadget is no widget
      {"  object G: TGadget\n  end\n  object g: TGadget\n  end\n", "A component named g already exists (line 4)"},
      {"  object 1G: TGadget\n  end\n", "Identifier expected (line 2)"},
      {"  Items = <\n    item\n      Size = 1\n  >\n", "Identifier expected (line 5)"},
      {"  Items = <\n    thing\n    end>\n", "'item' expected (line 3)"},
      {"  Items = <>\n  Items = <>\n", "Invalid property value (line 3)"},
  };
  for (const ErrorCase& c : cases) {
    // A new form for each case, so no name or state carries over from the one before.
    TWidget form(nullptr);
    try {
      LoadForm(&form, std::string("object F: TWidget\n") + c.body + "end\n");
      // Reached when no exception came, which means the faulty body was taken as valid.
      ADD_FAILURE() << "accepted: " << c.body;
    } catch (const Exception& e) { EXPECT_EQ(e.Message(), c.message) << c.body; }
    EXPECT_EQ(form.ComponentCount(), 0) << c.body;
    EXPECT_TRUE((form.ComponentState() * TComponentState{csLoading, csReading, csFixups}).empty());
  }
}

TEST(TextForm, ErrorKindsAndStructure) {
  TWidget form(nullptr);
  EXPECT_THROW(LoadForm(&form, "object F: TWidget\n object G: TNope\n end\nend"), EClassNotFound);
  EXPECT_THROW(LoadForm(&form, "object F: TWidget\n Nope = 1\nend"), EReadError);
  EXPECT_THROW(LoadForm(&form, "object F: TWidget\n Port = 1\n"), EReadError);  // no end
  EXPECT_THROW(LoadForm(&form, "object F: TWidget\nend\nend"), EReadError);     // trailing text
  EXPECT_THROW(LoadForm(&form, "Port = 1"), EReadError);                        // no object
  EXPECT_THROW(ReadForm("object X: TNope\nend"), EClassNotFound);

  // Nesting is capped, however deep the text goes.
  std::string deep = "object F: TWidget\n";
  // Forty nested gadgets inside the root need 41 end lines. The text is therefore well formed, and
  // depth is the one reason to refuse it.
  for (int i = 0; i < 40; ++i) deep += "object G" + std::to_string(i) + ": TGadget\n";
  for (int i = 0; i < 41; ++i) deep += "end\n";
  try {
    LoadForm(&form, deep);
    FAIL();
  } catch (const EReadError& e) { EXPECT_NE(std::string(e.what()).find("Form nesting too deep"), std::string::npos); }
  EXPECT_EQ(form.ComponentCount(), 0);
}

// Damaged forms: whatever the bytes, the reader raises one of ours or reads
// the form; it never crashes, hangs or leaves components behind.
TEST(TextForm, RandomDamageIsAnErrorOrAForm) {
  const std::string base = FullForm();
  // Made of characters the notation uses, so that many inserts give nearly valid text and get past
  // the first token.
  const std::string alphabet = "object end item <>()[]=.,+-'#$:0123456789eE\n xG";
  // The fixed seed gives the same sequence in every run, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    // A truncation at 0 can empty the text, and the modulo by its size below would then divide by
    // zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 4) {
        // Removes 1 to 8 characters; erase stops at the end of the text when fewer are left.
        case 0: text.erase(at, 1 + rng() % 8); break;
        case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: text[at] = static_cast<char>(rng() % 256); break;
        default: text.resize(at); break;
      }
    }
    TWidget form(nullptr);
    try {
      // Both outcomes are accepted, but after an exception the form must own nothing.
      LoadForm(&form, text);
    } catch (const Exception&) { EXPECT_EQ(form.ComponentCount(), 0) << text; }
    try {
      // Takes the other path, where the reader creates the root too. The result is dropped at
      // once, which frees the whole tree.
      ReadForm(text);
    } catch (const Exception&) {}
  }
}

TEST(PropertyRegistry, InheritanceAndLookup) {
  // Class and property names are found regardless of case.
  const TClassInfo* widget = FindClassInfo("twidget");
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(widget->InheritsFrom("TComponent"));
  EXPECT_FALSE(widget->InheritsFrom("TGadget"));
  ASSERT_NE(widget->FindProperty("tag"), nullptr);  // inherited from TComponent
  // Inherited properties are listed before the class's own, which also puts Name and Tag first.
  EXPECT_EQ(widget->Properties().front()->Name, "Name");

  TSubGadget sub(nullptr);
  // An unregistered class falls back to its nearest registered ancestor for properties, yet
  // FormClassName below still gives its real name.
  EXPECT_EQ(ClassInfoOf(&sub), FindClassInfo("TGadget"));
  EXPECT_NE(FindPropInfo(&sub, "Peer"), nullptr);
  EXPECT_EQ(FormClassName(&sub), "TSubGadget");

  // Created without an owner, so the unique_ptr has to free it.
  std::unique_ptr<TComponent> made(CreateComponent("TGadget", nullptr));
  EXPECT_NE(dynamic_cast<TGadget*>(made.get()), nullptr);
  try {
    CreateComponent("TPersistent", nullptr);  // registered, but no component
    FAIL();
  } catch (const EClassNotFound& e) { EXPECT_STREQ(e.what(), "Class TPersistent not found"); }
}

TEST(TextForm, QuotedStrings) {
  EXPECT_EQ(FormQuotedString(""), "''");
  EXPECT_EQ(FormQuotedString("\t"), "#9");
  // The newline cannot stand inside the quotes, so the quoted part closes first and #10 follows.
  EXPECT_EQ(FormQuotedString("a'b\n"), "'a''b'#10");
  EXPECT_EQ(FormQuotedString("\x01\x02x"), "#1#2'x'");
  EXPECT_EQ(FormQuotedString("\xB0\xA1"), "'\xB0\xA1'");  // ANSI bytes stay as they are
}

}  // namespace formtest
