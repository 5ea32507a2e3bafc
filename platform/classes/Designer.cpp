/*
 * Holds what a form designer looks up: which palette page lists a class, and which editor serves a
 * property or component. Registration appends to lists guarded by lock_; editor lookups pick the
 * binding nearest in the class chain and fall back to a default editor. InstallPackage has its own
 * packagesLock_, because the Register callback it runs may take lock_ through the registration
 * methods.
 */
#include "platform/classes/Designer.h"

#include <algorithm>
#include <climits>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

KV_DEFINE_ENUM_INFO(TPropertyAttribute, paValueList, paSubProperties, paDialog, paMultiSelect, paSortList, paReadOnly);

namespace {

// How many steps up from aClass its ancestor aName is; INT_MAX when it is none.
int Distance(const TClassInfo* aClass, std::string_view aName) {
  int depth = 0;
  // The class itself gives 0 and its parent 1. The walk gives up after 64 classes, so an ancestor
  // further up counts as none.
  for (const TClassInfo* c = aClass; c && depth < 64; c = c->Parent(), ++depth)
    if (SameText(c->Name, aName)) return depth;
  return INT_MAX;
}

// The binding of the nearest class among those that match; the last one among
// bindings of the same class.
template <class B, class Match>
const B* Nearest(const std::vector<B>& aBindings, const TClassInfo* aClass, Match aMatch) {
  const B* chosen = nullptr;
  int best = INT_MAX;
  for (const B& b : aBindings) {
    if (!aMatch(b)) continue;
    const int d = Distance(aClass, b.ClassName);
    // The <= lets a later binding replace an equally near one: distances 1, 0, 0 choose the third.
    // As best starts at INT_MAX, an unrelated class would be accepted without the first test.
    if (d != INT_MAX && d <= best) {
      best = d;
      chosen = &b;
    }
  }
  return chosen;
}

void CheckVerb(const TComponentEditor& aEditor, int32_t Index) {
  if (Index < 0 || Index >= aEditor.GetVerbCount()) throw EListError(Format("List index out of bounds (%d)", Index));
}

}  // namespace

std::string TComponentEditor::GetVerb(int32_t Index) const {
  CheckVerb(*this, Index);
  return {};
}

void TComponentEditor::ExecuteVerb(int32_t Index) { CheckVerb(*this, Index); }

void TDesignRegistry::RegisterComponents(const std::string& PageName, const std::vector<TPaletteClass>& Classes) {
  // Checks the whole list before adding anything, so an unknown class leaves the pages as they
  // were.
  for (const TPaletteClass& c : Classes)
    if (!FindClassInfo(c.Name)) throw EClassNotFound(Format("Class %s not found", c.Name.c_str()));
  std::lock_guard lock(lock_);
  auto page = std::find_if(pages_.begin(), pages_.end(), [&](const Page& p) { return p.Name == PageName; });
  if (page == pages_.end()) page = pages_.insert(pages_.end(), Page{PageName, {}});
  page->Classes.insert(page->Classes.end(), Classes.begin(), Classes.end());
}

void TDesignRegistry::RegisterPropertyEditor(TPropKind PropertyType, const std::string& ClassName,
                                             const std::string& PropertyName, TPropertyEditorFactory Editor) {
  std::lock_guard lock(lock_);
  props_.push_back({PropertyType, ClassName, PropertyName, std::move(Editor)});
}

void TDesignRegistry::RegisterComponentEditor(const std::string& ClassName, TComponentEditorFactory Editor) {
  std::lock_guard lock(lock_);
  comps_.push_back({ClassName, std::move(Editor)});
}

void TDesignRegistry::InstallPackage(const std::string& Name, const std::function<void()>& Register) {
  std::lock_guard lock(packagesLock_);
  if (std::find(packages_.begin(), packages_.end(), Name) != packages_.end()) return;
  // The name is recorded only after Register returns: if it raises, the package can be installed
  // again, but whatever it had already registered stays.
  Register();
  packages_.push_back(Name);
}

std::vector<std::string> TDesignRegistry::Pages() const {
  std::lock_guard lock(lock_);
  std::vector<std::string> names;
  for (const Page& p : pages_) names.push_back(p.Name);
  return names;
}

std::vector<std::string> TDesignRegistry::PageClasses(const std::string& PageName) const {
  std::lock_guard lock(lock_);
  std::vector<std::string> names;
  for (const Page& p : pages_)
    if (p.Name == PageName)
      for (const TPaletteClass& c : p.Classes) names.push_back(c.Name);
  return names;
}

std::string TDesignRegistry::PageOf(const std::string& ClassName) const {
  std::lock_guard lock(lock_);
  for (const Page& p : pages_)
    for (const TPaletteClass& c : p.Classes)
      if (SameText(c.Name, ClassName)) return p.Name;
  return {};
}

std::unique_ptr<TPropertyEditor> TDesignRegistry::GetPropertyEditor(TPersistent* AObject,
                                                                    std::string_view PropName) const {
  const TPropInfo* prop = AObject ? FindPropInfo(AObject, PropName) : nullptr;
  if (!prop) return nullptr;
  const TClassInfo* cls = ClassInfoOf(AObject);
  TPropertyEditorFactory chosen;
  {
    std::lock_guard lock(lock_);
    // Class distance outranks the property name: a binding for any property of this kind on the
    // object's own class beats one that names the property on its parent class.
    const PropBinding* b = Nearest(props_, cls, [&](const PropBinding& x) {
      return x.Kind == prop->Kind && (x.PropName.empty() || SameText(x.PropName, prop->Name));
    });
    // Copied, because b points into props_, which another thread may change once the lock is
    // released. The factory then runs without lock_ and may call the registry.
    if (b) chosen = b->Editor;
  }
  if (chosen) return chosen(AObject, prop);
  if (prop->Kind == TPropKind::String) return std::make_unique<TStringProperty>(AObject, prop);
  return std::make_unique<TPropertyEditor>(AObject, prop);
}

std::unique_ptr<TComponentEditor> TDesignRegistry::GetComponentEditor(TComponent* AComponent) const {
  const TClassInfo* cls = ClassInfoOf(AComponent);
  TComponentEditorFactory chosen;
  {
    std::lock_guard lock(lock_);
    if (const CompBinding* b = Nearest(comps_, cls, [](const CompBinding&) { return true; })) chosen = b->Editor;
  }
  if (chosen) return chosen(AComponent);
  return std::make_unique<TComponentEditor>(AComponent);
}

TComponent* TDesignRegistry::CreateComponent(const std::string& ClassName, TComponent* Form) {
  // The form enters design mode first, so that InsertComponent hands csDesigning to a component
  // joining it.
  if (Form) Form->SetDesigning(true);
  // The kv:: is needed: the bare name would find this method and call itself.
  TComponent* c = kv::CreateComponent(ClassName, Form);
  // A component made without a form is designed on its own.
  if (!Form) c->SetDesigning(true);
  return c;
}

void TDesignRegistry::Clear() {
  // Takes both locks without risk of deadlock against InstallPackage, which may hold packagesLock_
  // while waiting for lock_. Package names are dropped too, so the packages can be installed
  // again.
  std::scoped_lock lock(packagesLock_, lock_);
  pages_.clear();
  props_.clear();
  comps_.clear();
  packages_.clear();
}

TDesignRegistry& Designer() {
  // Built on the first call, and only once even when threads race for it, so static initializers
  // elsewhere can already use it.
  static TDesignRegistry registry;
  return registry;
}

}  // namespace kv
