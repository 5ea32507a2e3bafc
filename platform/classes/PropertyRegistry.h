#pragma once
// The registry of classes and their published properties: what a text form
// may create (components by class name) and set (properties by name).
//
//   RegisterClass<TMyComp>("TMyComp", "TComponent")
//       .Int("Port", &TMyComp::Port, &TMyComp::SetPort, 8899)
//       .Enum("ThreadModel", &TMyComp::ThreadModel, &TMyComp::SetThreadModel, tmSingleThread)
//       .Set("Options", &TMyComp::Options, &TMyComp::SetOptions, {soSyncLogin})
//       .String("Caption", &TMyComp::Caption, &TMyComp::SetCaption)
//       .Component("Link", &TMyComp::Link, &TMyComp::SetLink)
//       .Persistent("ConnectProp", &TMyComp::ConnectProp)
//       .Collection("Items", &TMyComp::Items);
//
// Getters and setters are anything std::invoke can call with a T*: member
// functions, data members or lambdas. The enumeration of Enum and Set comes
// from the getter's type (it needs KV_ENUM_INFO). A class inherits the
// properties of its parent registration; registering a property name again
// replaces the inherited one. Register at start-up (a static initialiser in
// the class's source file does it), before any form is read.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/classes/Collection.h"
#include "platform/classes/Component.h"
#include "platform/classes/Persistent.h"
#include "platform/classes/TypeInfo.h"
#include "platform/rtl/Sets.h"

namespace kv {

enum class TPropKind {
  Integer,  // int32
  Int64,
  Float,   // double
  String,  // bytes
  Boolean,
  Enumeration,  // stored by member name
  Set,          // "[a, b]" by member name
  Component,    // a reference to another component, by name
  Strings,      // lines of text
  Collection,   // items with their own properties
  Persistent,   // a property group owned by the object: "Group.Prop = ..."
};

// One published property. Accessors take the object that publishes it.
struct TPropInfo {
  std::string Name;
  TPropKind Kind = TPropKind::Integer;
  const EnumTypeInfo* Enum = nullptr;  // Enumeration and Set

  // Integer, Int64, Boolean (0/1), Enumeration (ordinal), Set (bits).
  std::function<int64_t(TPersistent*)> GetOrd;
  std::function<void(TPersistent*, int64_t)> SetOrd;
  int64_t DefaultOrd = 0;
  std::function<double(TPersistent*)> GetFloat;
  std::function<void(TPersistent*, double)> SetFloat;
  double DefaultFloat = 0;
  std::function<std::string(TPersistent*)> GetString;
  std::function<void(TPersistent*, const std::string&)> SetString;
  std::string DefaultString;
  std::function<std::vector<std::string>(TPersistent*)> GetStrings;
  std::function<void(TPersistent*, const std::vector<std::string>&)> SetStrings;
  std::function<TComponent*(TPersistent*)> GetComponent;
  std::function<void(TPersistent*, TComponent*)> SetComponent;
  std::function<bool(TComponent*)> AcceptsComponent;    // the target has the property's class
  std::function<TPersistent*(TPersistent*)> GetObject;  // Collection, Persistent
  std::function<bool(TPersistent*)> StoredFn;           // empty: always stored

  bool IsStored(TPersistent* obj) const { return !StoredFn || StoredFn(obj); }
  // True when the value equals the default, so a form leaves it out.
  bool IsDefault(TPersistent* obj) const;
};

struct TClassInfo {
  std::string Name;
  std::string ParentName;
  // Creates an instance owned by AOwner (by the caller when AOwner is null);
  // empty for classes that are not components or cannot be created.
  std::function<TComponent*(TComponent* AOwner)> Factory;
  std::function<bool(const TPersistent*)> IsInstance;
  std::vector<TPropInfo> Props;  // declared by this class

  const TClassInfo* Parent() const;
  bool InheritsFrom(std::string_view className) const;
  // Every published property, inherited ones first.
  std::vector<const TPropInfo*> Properties() const;
  const TPropInfo* FindProperty(std::string_view name) const;  // ASCII case ignored
};

namespace detail {
// Adds (or resets) the registration of a class; the reference stays valid.
TClassInfo& RegisterClassInfo(std::string name, std::string parent, const std::type_info& type,
                              std::function<bool(const TPersistent*)> isInstance,
                              std::function<TComponent*(TComponent*)> factory);
template <class T>
T* PropTarget(TPersistent* obj, const std::string& prop);

template <class T>
struct SetElement;
template <class E>
struct SetElement<TSet<E>> {
  using type = E;
};
}  // namespace detail

// A registered class by name (ASCII case ignored); nullptr when unknown.
const TClassInfo* FindClassInfo(std::string_view name);
// The registration of obj's class, or of its nearest registered ancestor.
const TClassInfo* ClassInfoOf(const TPersistent* obj);
// The class name a form writes for obj.
std::string FormClassName(const TPersistent* obj);
// A property of obj by name, nullptr when it has none of that name.
const TPropInfo* FindPropInfo(const TPersistent* obj, std::string_view name);
// Creates a component of a registered class, owned by AOwner (by the caller
// when AOwner is null). EClassNotFound "Class %s not found".
TComponent* CreateComponent(std::string_view className, TComponent* AOwner);

template <class T>
class TClassBuilder {
  template <class G>
  using Value = std::remove_cvref_t<std::invoke_result_t<G, T*>>;

public:
  explicit TClassBuilder(TClassInfo& info) : info_(info) {}

  template <class G, class S>
  TClassBuilder& Int(std::string name, G get, S set, int32_t def = 0) {
    return Ordinal<int32_t>(std::move(name), TPropKind::Integer, get, set, def);
  }
  template <class G, class S>
  TClassBuilder& Int64(std::string name, G get, S set, int64_t def = 0) {
    return Ordinal<int64_t>(std::move(name), TPropKind::Int64, get, set, def);
  }
  template <class G, class S>
  TClassBuilder& Bool(std::string name, G get, S set, bool def = false) {
    return Ordinal<bool>(std::move(name), TPropKind::Boolean, get, set, def ? 1 : 0);
  }
  template <class G, class S>
  TClassBuilder& Enum(std::string name, G get, S set, Value<G> def = {}) {
    using E = Value<G>;
    static_assert(std::is_enum_v<E>, "Enum needs a getter returning an enumeration");
    TPropInfo& p = Ordinal<E>(std::move(name), TPropKind::Enumeration, get, set, static_cast<int64_t>(def)).Last();
    p.Enum = &EnumInfo<E>();
    return *this;
  }
  template <class G, class S>
  TClassBuilder& Set(std::string name, G get, S set, Value<G> def = {}) {
    using SetT = Value<G>;
    using E = typename detail::SetElement<SetT>::type;
    TPropInfo p = Make(std::move(name), TPropKind::Set);
    p.Enum = &EnumInfo<E>();
    p.GetOrd = [get, n = p.Name](TPersistent* o) {
      return static_cast<int64_t>(SetT(std::invoke(get, Self(o, n))).ToBits());
    };
    p.SetOrd = [set, n = p.Name](TPersistent* o, int64_t v) {
      std::invoke(set, Self(o, n), SetT::FromBits(static_cast<uint64_t>(v)));
    };
    p.DefaultOrd = static_cast<int64_t>(def.ToBits());
    return Add(std::move(p));
  }
  template <class G, class S>
  TClassBuilder& Float(std::string name, G get, S set, double def = 0) {
    TPropInfo p = Make(std::move(name), TPropKind::Float);
    p.GetFloat = [get, n = p.Name](TPersistent* o) { return static_cast<double>(std::invoke(get, Self(o, n))); };
    p.SetFloat = [set, n = p.Name](TPersistent* o, double v) { std::invoke(set, Self(o, n), v); };
    p.DefaultFloat = def;
    return Add(std::move(p));
  }
  template <class G, class S>
  TClassBuilder& String(std::string name, G get, S set, std::string def = {}) {
    TPropInfo p = Make(std::move(name), TPropKind::String);
    p.GetString = [get, n = p.Name](TPersistent* o) { return std::string(std::invoke(get, Self(o, n))); };
    p.SetString = [set, n = p.Name](TPersistent* o, const std::string& v) { std::invoke(set, Self(o, n), v); };
    p.DefaultString = std::move(def);
    return Add(std::move(p));
  }
  // Lines of text, as a std::vector<std::string> through getter and setter.
  template <class G, class S>
  TClassBuilder& Strings(std::string name, G get, S set) {
    TPropInfo p = Make(std::move(name), TPropKind::Strings);
    p.GetStrings = [get, n = p.Name](TPersistent* o) { return std::vector<std::string>(std::invoke(get, Self(o, n))); };
    p.SetStrings = [set, n = p.Name](TPersistent* o, const std::vector<std::string>& v) {
      std::invoke(set, Self(o, n), v);
    };
    return Add(std::move(p));
  }
  // A reference to another component; the getter returns a C*, the setter
  // takes one (and asks the target for free notification).
  template <class G, class S>
  TClassBuilder& Component(std::string name, G get, S set) {
    using C = std::remove_pointer_t<Value<G>>;
    static_assert(std::is_base_of_v<TComponent, C>, "Component needs a getter returning a component pointer");
    TPropInfo p = Make(std::move(name), TPropKind::Component);
    p.GetComponent = [get, n = p.Name](TPersistent* o) -> TComponent* { return std::invoke(get, Self(o, n)); };
    p.SetComponent = [set, n = p.Name](TPersistent* o, TComponent* v) {
      std::invoke(set, Self(o, n), v ? dynamic_cast<C*>(v) : static_cast<C*>(nullptr));
    };
    p.AcceptsComponent = [](TComponent* v) { return dynamic_cast<C*>(v) != nullptr; };
    return Add(std::move(p));
  }
  // A collection that the object owns; the getter returns it.
  template <class G>
  TClassBuilder& Collection(std::string name, G get) {
    static_assert(std::is_base_of_v<TCollection, std::remove_pointer_t<Value<G>>>,
                  "Collection needs a getter returning a collection pointer");
    return Object(std::move(name), TPropKind::Collection, get);
  }
  // A property group that the object owns; the getter returns it.
  template <class G>
  TClassBuilder& Persistent(std::string name, G get) {
    static_assert(std::is_base_of_v<TPersistent, std::remove_pointer_t<Value<G>>>,
                  "Persistent needs a getter returning a persistent pointer");
    return Object(std::move(name), TPropKind::Persistent, get);
  }

  // Whether the last property is written to forms: a constant or a predicate
  // on the object (a member function or lambda taking T*).
  TClassBuilder& Stored(bool stored) {
    Last().StoredFn = [stored](TPersistent*) { return stored; };
    return *this;
  }
  template <class P>
  TClassBuilder& Stored(P pred) {
    Last().StoredFn = [pred, n = Last().Name](TPersistent* o) {
      return static_cast<bool>(std::invoke(pred, Self(o, n)));
    };
    return *this;
  }

  TPropInfo& Last() { return info_.Props.back(); }
  const TClassInfo& Info() const { return info_; }

private:
  static T* Self(TPersistent* o, const std::string& prop) { return detail::PropTarget<T>(o, prop); }

  TPropInfo Make(std::string name, TPropKind kind) {
    TPropInfo p;
    p.Name = std::move(name);
    p.Kind = kind;
    return p;
  }
  TClassBuilder& Add(TPropInfo p) {
    for (auto& q : info_.Props)
      if (q.Name == p.Name) {
        q = std::move(p);
        return *this;
      }
    info_.Props.push_back(std::move(p));
    return *this;
  }
  template <class V, class G, class S>
  TClassBuilder& Ordinal(std::string name, TPropKind kind, G get, S set, int64_t def) {
    TPropInfo p = Make(std::move(name), kind);
    p.GetOrd = [get, n = p.Name](TPersistent* o) {
      return static_cast<int64_t>(static_cast<V>(std::invoke(get, Self(o, n))));
    };
    p.SetOrd = [set, n = p.Name](TPersistent* o, int64_t v) { std::invoke(set, Self(o, n), static_cast<V>(v)); };
    p.DefaultOrd = def;
    return Add(std::move(p));
  }
  template <class G>
  TClassBuilder& Object(std::string name, TPropKind kind, G get) {
    TPropInfo p = Make(std::move(name), kind);
    p.GetObject = [get, n = p.Name](TPersistent* o) -> TPersistent* { return std::invoke(get, Self(o, n)); };
    return Add(std::move(p));
  }

  TClassInfo& info_;
};

template <class T>
TClassBuilder<T> RegisterClass(std::string name, std::string parent) {
  static_assert(std::is_base_of_v<TPersistent, T>, "only persistent classes have published properties");
  std::function<TComponent*(TComponent*)> factory;
  if constexpr (std::is_base_of_v<TComponent, T> && std::is_constructible_v<T, TComponent*>)
    factory = [](TComponent* owner) -> TComponent* { return new T(owner); };
  auto isInstance = [](const TPersistent* p) { return dynamic_cast<const T*>(p) != nullptr; };
  return TClassBuilder<T>(
      detail::RegisterClassInfo(std::move(name), std::move(parent), typeid(T), isInstance, std::move(factory)));
}

namespace detail {
[[noreturn]] void PropTargetError(TPersistent* obj, const std::string& prop);
template <class T>
T* PropTarget(TPersistent* obj, const std::string& prop) {
  T* t = dynamic_cast<T*>(obj);
  if (!t) PropTargetError(obj, prop);
  return t;
}
}  // namespace detail

}  // namespace kv
