#pragma once
// The designer's registry: palette pages with their component classes,
// property editors bound to properties, and component editors with their
// verbs. It is separate from the class registry of the text form loader and
// stays empty in a running program: only a designer (or a test) fills it, by
// calling the registration functions of the design-time package.
//
// Classes are named as the class registry knows them; a palette entry also
// names the class's constructor, so that linking the palette links the class
// (and its registration with the form loader).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/Component.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/Sets.h"

namespace kv {

enum TPropertyAttribute { paValueList, paSubProperties, paDialog, paMultiSelect, paSortList, paReadOnly };
KV_DECLARE_ENUM_INFO(TPropertyAttribute);
using TPropertyAttributes = TSet<TPropertyAttribute>;

// Edits one published property of one object.
class TPropertyEditor : public TObject {
public:
  TPropertyEditor(TPersistent* AObject, const TPropInfo* AProp) : object_(AObject), prop_(AProp) {}
  std::string ClassName() const override { return "TPropertyEditor"; }

  TPersistent* GetComponent() const { return object_; }
  const TPropInfo* PropInfo() const { return prop_; }
  const std::string& GetName() const { return prop_->Name; }
  virtual TPropertyAttributes GetAttributes() const { return {}; }
  // The values offered in a list (paValueList), in the order shown.
  virtual std::vector<std::string> GetValues() const { return {}; }
  // Opens the editor's dialog (paDialog).
  virtual void Edit() {}

protected:
  TPersistent* object_;
  const TPropInfo* prop_;
};

// The plain editor of a string property: the value typed in.
class TStringProperty : public TPropertyEditor {
public:
  using TPropertyEditor::TPropertyEditor;
  std::string ClassName() const override { return "TStringProperty"; }
  std::string GetValue() const { return prop_->GetString ? prop_->GetString(object_) : std::string(); }
  void SetValue(const std::string& Value) {
    if (prop_->SetString) prop_->SetString(object_, Value);
  }
};

// Edits a component as a whole; each verb is one entry of its menu.
class TComponentEditor : public TObject {
public:
  explicit TComponentEditor(TComponent* AComponent) : component_(AComponent) {}
  std::string ClassName() const override { return "TComponentEditor"; }
  TComponent* Component() const { return component_; }
  virtual int32_t GetVerbCount() const { return 0; }
  virtual std::string GetVerb(int32_t Index) const;  // EListError out of range
  virtual void ExecuteVerb(int32_t Index);           // EListError out of range

protected:
  TComponent* component_;
};

using TPropertyEditorFactory = std::function<std::unique_ptr<TPropertyEditor>(TPersistent*, const TPropInfo*)>;
using TComponentEditorFactory = std::function<std::unique_ptr<TComponentEditor>(TComponent*)>;

// A palette entry: the class's registered name and its constructor.
struct TPaletteClass {
  std::string Name;
  std::function<TComponent*(TComponent*)> Factory;
};
template <class T>
TPaletteClass PaletteClass(std::string aName) {
  return {std::move(aName), [](TComponent* AOwner) -> TComponent* { return new T(AOwner); }};
}

template <class E>
std::unique_ptr<TPropertyEditor> MakePropertyEditor(TPersistent* AObject, const TPropInfo* AProp) {
  return std::make_unique<E>(AObject, AProp);
}

class TDesignRegistry {
public:
  // Appends the classes to the page (made on first use). Each class must be
  // known to the class registry: EClassNotFound "Class %s not found".
  void RegisterComponents(const std::string& Page, const std::vector<TPaletteClass>& Classes);
  // Binds an editor to the property PropertyName (every property of the kind
  // when empty) of ClassName and of the classes derived from it. The nearest
  // class wins; among bindings of the same class, the last one.
  void RegisterPropertyEditor(TPropKind PropertyType, const std::string& ClassName, const std::string& PropertyName,
                              TPropertyEditorFactory Editor);
  void RegisterComponentEditor(const std::string& ClassName, TComponentEditorFactory Editor);
  // Runs Register once per package name, however often it is asked to.
  void InstallPackage(const std::string& Name, const std::function<void()>& Register);

  // Pages in the order they were made; a page's classes in registration order.
  std::vector<std::string> Pages() const;
  std::vector<std::string> PageClasses(const std::string& Page) const;
  // The page a class is on, "" when none.
  std::string PageOf(const std::string& ClassName) const;

  // The editor of AObject's property PropName (nullptr when it has none): a
  // bound editor, otherwise the plain one of its kind (TStringProperty for
  // strings).
  std::unique_ptr<TPropertyEditor> GetPropertyEditor(TPersistent* AObject, std::string_view PropName) const;
  // The bound component editor, otherwise the default one without verbs.
  std::unique_ptr<TComponentEditor> GetComponentEditor(TComponent* AComponent) const;

  // Drops a component of a registered class onto a form: the form (and so the
  // new component, from its construction on) is in the designing state.
  static TComponent* CreateComponent(const std::string& ClassName, TComponent* Form);

  // Empties the registry (tests).
  void Clear();

private:
  struct Page {
    std::string Name;
    std::vector<TPaletteClass> Classes;
  };
  struct PropBinding {
    TPropKind Kind;
    std::string ClassName;
    std::string PropName;
    TPropertyEditorFactory Editor;
  };
  struct CompBinding {
    std::string ClassName;
    TComponentEditorFactory Editor;
  };

  mutable std::mutex lock_;
  std::vector<Page> pages_;
  std::vector<PropBinding> props_;
  std::vector<CompBinding> comps_;
  std::mutex packagesLock_;  // held while a package registers
  std::vector<std::string> packages_;
};

// The designer's one registry.
TDesignRegistry& Designer();

}  // namespace kv
