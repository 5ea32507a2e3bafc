/*
 * Keeps one process-wide table of class descriptions behind a mutex and answers lookups by name or
 * by an object's runtime type. Parents are stored as names and resolved anew on each walk, so a
 * class may be registered before its parent. Each step of a walk takes the lock again, because
 * Parent goes through FindClassInfo; code that holds the lock must therefore not walk a chain.
 * Lookups return pointers into the table that are used after the lock is released.
 */
#include "platform/classes/PropertyRegistry.h"

#include <deque>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

namespace {

constexpr int kMaxClassDepth = 64;  // guards against a parent chain that loops

struct ClassRegistry {
  std::mutex lock;
  std::deque<TClassInfo> classes;                             // a deque keeps the references stable
  std::unordered_map<std::type_index, TClassInfo*> exact;     // registered classes
  std::unordered_map<std::type_index, TClassInfo*> ancestor;  // unregistered classes seen so far

  ClassRegistry();
  // The caller must hold the lock. Names that differ only in case share one entry.
  TClassInfo* Find(std::string_view name) {
    for (auto& c : classes)
      if (SameText(c.Name, name)) return &c;
    return nullptr;
  }
};

// Built on first use, so static initialisers in other source files can register classes in any
// order.
ClassRegistry& Registry() {
  static ClassRegistry r;
  return r;
}

// Gives 0 for TPersistent and 2 for TOwnedCollection. A parent name that is not registered ends
// the count.
int Depth(const TClassInfo* c) {
  int d = 0;
  for (const TClassInfo* p = c->Parent(); p && d < kMaxClassDepth; p = p->Parent()) ++d;
  return d;
}

}  // namespace

TClassInfo& detail::RegisterClassInfo(std::string name, std::string parent, const std::type_info& type,
                                      std::function<bool(const TPersistent*)> isInstance,
                                      std::function<TComponent*(TComponent*)> factory) {
  auto& r = Registry();
  std::lock_guard guard(r.lock);
  TClassInfo* c = r.Find(name);
  // A known name reuses its entry: pointers to the class stay valid, but its old properties,
  // parent and factory are dropped before the builder adds new ones.
  if (!c) c = &r.classes.emplace_back();
  *c = TClassInfo{};
  c->Name = std::move(name);
  c->ParentName = std::move(parent);
  c->IsInstance = std::move(isInstance);
  c->Factory = std::move(factory);
  r.exact[std::type_index(type)] = c;
  // Classes found through an ancestor may now have a closer registration.
  r.ancestor.clear();
  return *c;
}

// The base classes of the model, registered before anything else can ask.
ClassRegistry::ClassRegistry() {
  // Fills the table directly, since RegisterClassInfo would call Registry() again while its static
  // object is still being constructed.
  auto add = [this](const char* name, const char* parent, const std::type_info& type,
                    std::function<bool(const TPersistent*)> isInstance) -> TClassInfo& {
    TClassInfo& c = classes.emplace_back();
    c.Name = name;
    c.ParentName = parent;
    c.IsInstance = std::move(isInstance);
    exact[std::type_index(type)] = &c;
    return c;
  };
  add("TPersistent", "", typeid(TPersistent), [](const TPersistent*) { return true; });
  add("TCollection", "TPersistent", typeid(TCollection),
      [](const TPersistent* p) { return dynamic_cast<const TCollection*>(p) != nullptr; });
  add("TOwnedCollection", "TCollection", typeid(TOwnedCollection),
      [](const TPersistent* p) { return dynamic_cast<const TOwnedCollection*>(p) != nullptr; });
  add("TCollectionItem", "TPersistent", typeid(TCollectionItem),
      [](const TPersistent* p) { return dynamic_cast<const TCollectionItem*>(p) != nullptr; });
  TClassInfo& component = add("TComponent", "TPersistent", typeid(TComponent),
                              [](const TPersistent* p) { return dynamic_cast<const TComponent*>(p) != nullptr; });
  component.Factory = [](TComponent* owner) { return new TComponent(owner); };
  // Stored acts on the property added last, so it has to follow Name directly; placed after Tag it
  // would keep Tag out of forms instead.
  TClassBuilder<TComponent>(component)
      .String("Name", &TComponent::Name, &TComponent::SetName)
      .Stored(false)  // the form gives it in the object's header
      .Int("Tag", &TComponent::Tag, &TComponent::SetTag, 0);
}

const TClassInfo* TClassInfo::Parent() const {
  if (ParentName.empty()) return nullptr;
  return FindClassInfo(ParentName);
}

bool TClassInfo::InheritsFrom(std::string_view className) const {
  int depth = 0;
  for (const TClassInfo* c = this; c && depth <= kMaxClassDepth; c = c->Parent(), ++depth)
    if (SameText(c->Name, className)) return true;
  return false;
}

std::vector<const TPropInfo*> TClassInfo::Properties() const {
  std::vector<const TClassInfo*> chain;
  for (const TClassInfo* c = this; c && chain.size() <= kMaxClassDepth; c = c->Parent()) chain.push_back(c);
  std::vector<const TPropInfo*> props;
  // Goes from the root class down. A redeclared property takes over the inherited one's place: a
  // component class that redeclares Tag and adds Port lists Name, its own Tag, Port.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const TPropInfo& p : (*it)->Props) {
      bool replaced = false;
      for (auto& q : props)
        if (SameText(q->Name, p.Name)) {
          q = &p;
          replaced = true;
        }
      if (!replaced) props.push_back(&p);
    }
  return props;
}

// Searches from the class upwards, so the nearest declaration wins, in agreement with Properties.
const TPropInfo* TClassInfo::FindProperty(std::string_view name) const {
  int depth = 0;
  for (const TClassInfo* c = this; c && depth <= kMaxClassDepth; c = c->Parent(), ++depth)
    for (const TPropInfo& p : c->Props)
      if (SameText(p.Name, name)) return &p;
  return nullptr;
}

// Kind selects the accessor, which must be set: calling an empty std::function throws. Floats are
// compared exactly.
bool TPropInfo::IsDefault(TPersistent* obj) const {
  switch (Kind) {
    case TPropKind::Integer:
    case TPropKind::Int64:
    case TPropKind::Boolean:
    case TPropKind::Enumeration:
    case TPropKind::Set: return GetOrd(obj) == DefaultOrd;
    case TPropKind::Float: return GetFloat(obj) == DefaultFloat;
    case TPropKind::String: return GetString(obj) == DefaultString;
    case TPropKind::Strings: return GetStrings(obj).empty();
    case TPropKind::Component: return GetComponent(obj) == nullptr;
    case TPropKind::Collection: {
      auto* c = dynamic_cast<TCollection*>(GetObject(obj));
      return !c || c->Count() == 0;
    }
    // A group that exists counts as changed even when all its own properties hold their defaults.
    case TPropKind::Persistent: return GetObject(obj) == nullptr;
  }
  return true;
}

const TClassInfo* FindClassInfo(std::string_view name) {
  auto& r = Registry();
  std::lock_guard guard(r.lock);
  return r.Find(name);
}

const TClassInfo* ClassInfoOf(const TPersistent* obj) {
  if (!obj) return nullptr;
  auto& r = Registry();
  std::type_index type(typeid(*obj));
  {
    std::lock_guard guard(r.lock);
    if (auto it = r.exact.find(type); it != r.exact.end()) return it->second;
    if (auto it = r.ancestor.find(type); it != r.ancestor.end()) return it->second;
  }
  // Not registered itself: the deepest registered class it derives from.
  std::vector<TClassInfo*> candidates;
  {
    std::lock_guard guard(r.lock);
    // Only the instance tests run under this lock, so they must not call into the registry. Depth
    // locks by itself and has to wait until the block ends.
    for (auto& c : r.classes)
      if (c.IsInstance && c.IsInstance(obj)) candidates.push_back(&c);
  }
  TClassInfo* best = nullptr;
  int bestDepth = -1;
  for (TClassInfo* c : candidates) {
    int d = Depth(c);
    // For an unregistered class derived from TComponent, TPersistent matches at depth 0 and
    // TComponent at 1, so TComponent is chosen. On equal depth the class registered first stays.
    if (d > bestDepth) best = c, bestDepth = d;
  }
  if (best) {
    std::lock_guard guard(r.lock);
    r.ancestor[type] = best;
  }
  return best;
}

// Unlike ClassInfoOf, this does not fall back to an ancestor: an unregistered class gives its own
// ClassName. obj must not be null, as typeid would throw std::bad_typeid.
std::string FormClassName(const TPersistent* obj) {
  auto& r = Registry();
  std::lock_guard guard(r.lock);
  if (auto it = r.exact.find(std::type_index(typeid(*obj))); it != r.exact.end()) return it->second->Name;
  return obj->ClassName();
}

const TPropInfo* FindPropInfo(const TPersistent* obj, std::string_view name) {
  const TClassInfo* c = ClassInfoOf(obj);
  return c ? c->FindProperty(name) : nullptr;
}

TComponent* CreateComponent(std::string_view className, TComponent* AOwner) {
  const TClassInfo* c = FindClassInfo(className);
  // A registered class without a factory, such as TCollection, raises the same error as an unknown
  // name.
  if (!c || !c->Factory) {
    std::string name(className);
    throw EClassNotFound(Format("Class %s not found", name.c_str()));
  }
  // The lock is already released here, so the component's constructor may use the registry itself.
  return c->Factory(AOwner);
}

void detail::PropTargetError(TPersistent* obj, const std::string& prop) {
  throw EPropertyError(
      Format("Property %s does not belong to a %s", prop.c_str(), obj ? obj->ClassName().c_str() : "nil"));
}

}  // namespace kv
