#pragma once
// Field definitions: what a dataset's cursor offers, from which it creates
// its default fields and against which persistent fields are bound.
#include <string>
#include <string_view>

#include "platform/classes/Collection.h"
#include "platform/db/FieldTypes.h"

namespace kv {

class TDataSet;
class TField;
class TComponent;

enum TFieldAttribute { faHiddenCol, faReadonly, faRequired, faLink, faUnNamed, faFixed };
using TFieldAttributes = TSet<TFieldAttribute>;

class TFieldDefs;

class TFieldDef : public TCollectionItem {
public:
  std::string ClassName() const override { return "TFieldDef"; }
  std::string DisplayName() const override { return name_; }

  const std::string& Name() const { return name_; }
  void SetName(const std::string& Value);
  TFieldType DataType() const { return dataType_; }
  void SetDataType(TFieldType Value) {
    dataType_ = Value;
    Changed(false);
  }
  int Size() const { return size_; }
  void SetSize(int Value) {
    size_ = Value;
    Changed(false);
  }
  int Precision() const { return precision_; }
  void SetPrecision(int Value) {
    precision_ = Value;
    Changed(false);
  }
  bool Required() const { return attributes_.Contains(faRequired); }
  void SetRequired(bool Value);
  TFieldAttributes Attributes() const { return attributes_; }
  void SetAttributes(TFieldAttributes Value) {
    attributes_ = Value;
    Changed(false);
  }
  bool InternalCalcField() const { return internalCalc_; }
  void SetInternalCalcField(bool Value) { internalCalc_ = Value; }
  // 1-based position in the cursor's record; the item's position + 1 unless set.
  int FieldNo() const { return fieldNo_ > 0 ? fieldNo_ : Index() + 1; }
  void SetFieldNo(int Value) { fieldNo_ = Value; }

  TFieldDefs* Owner() const;
  // Creates the field class of DataType, named Name, for the definitions'
  // dataset (owner: Owner, or the dataset when null). EDatabaseError for a
  // type that has no field class.
  TField* CreateField(TComponent* Owner = nullptr);
  void Assign(TPersistent* Source) override;

private:
  std::string name_;
  TFieldType dataType_ = ftUnknown;
  int size_ = 0;
  int precision_ = 0;
  int fieldNo_ = 0;
  bool internalCalc_ = false;
  TFieldAttributes attributes_;
};

class TFieldDefs : public TOwnedCollection {
public:
  explicit TFieldDefs(TDataSet* Owner);
  std::string ClassName() const override { return "TFieldDefs"; }

  TDataSet* DataSet() const { return dataSet_; }
  TFieldDef* Items(int Index) const { return static_cast<TFieldDef*>(TCollection::Items(Index)); }
  TFieldDef* AddFieldDef() { return static_cast<TFieldDef*>(TCollection::Add()); }
  // EDatabaseError "Duplicate field name '%s'" when the name exists.
  TFieldDef* Add(const std::string& Name, TFieldType DataType, int Size = 0, bool Required = false);
  int IndexOf(std::string_view Name) const;      // ASCII case ignored; -1 when none
  TFieldDef* Find(std::string_view Name) const;  // EDatabaseError "Field '%s' not found"
  TFieldDef* FindDef(std::string_view Name) const {
    int i = IndexOf(Name);
    return i < 0 ? nullptr : Items(i);
  }
  // Brings the definitions up to date from the dataset's cursor.
  void Update();
  bool Updated() const { return updated_; }
  void SetUpdated(bool Value) { updated_ = Value; }

protected:
  // A change is reported to the dataset (DefChanged).
  void Update(TCollectionItem*) override;

private:
  TDataSet* dataSet_;
  bool updated_ = false;
};

}  // namespace kv
