/*
 * Keeps the list of field definitions that a dataset's cursor offers and creates field objects
 * from them. The setters here report a change to the collection, whose item-change hook clears the
 * up-to-date flag and tells the dataset. The next call to the plain Update then has the dataset
 * read its definitions again.
 */
#include "platform/db/FieldDefs.h"

#include "platform/db/DBConsts.h"
#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

void TFieldDef::SetName(const std::string& Value) {
  if (TFieldDefs* defs = Owner()) {
    TFieldDef* other = defs->FindDef(Value);
    // Finding the definition itself is no conflict, so a name can be changed in letter case alone.
    if (other && other != this) DatabaseError(Format(SDuplicateFieldName, Value.c_str()), defs->DataSet());
  }
  name_ = Value;
  Changed(false);
}

void TFieldDef::SetRequired(bool Value) {
  if (Value) attributes_.Include(faRequired);
  else attributes_.Exclude(faRequired);
  Changed(false);
}

TFieldDefs* TFieldDef::Owner() const { return static_cast<TFieldDefs*>(Collection()); }

TField* TFieldDef::CreateField(TComponent* AOwner) {
  TDataSet* ds = Owner() ? Owner()->DataSet() : nullptr;
  TField* f = CreateFieldOfType(dataType_, AOwner ? AOwner : ds, name_);
  try {
    // A GUID definition of size 0 keeps the length its field class has set, which SetSize(0) would
    // overwrite.
    if (dataType_ != ftGuid || size_ > 0) f->SetSize(size_);
    f->SetRequired(Required());
    f->SetReadOnly(attributes_.Contains(faReadonly));
    if (auto* bcd = dynamic_cast<TBCDField*>(f)) bcd->SetPrecision(precision_);
    if (internalCalc_) f->SetFieldKind(fkInternalCalc);
    // Attached last, because SetSize and SetFieldKind require an attached dataset to be closed. A
    // name the dataset already has raises here, and the catch block frees the field.
    if (ds) f->SetDataSet(ds);
  } catch (...) {
    delete f;
    throw;
  }
  return f;
}

void TFieldDef::Assign(TPersistent* Source) {
  if (auto* src = dynamic_cast<TFieldDef*>(Source)) {
    name_ = src->name_;
    dataType_ = src->dataType_;
    size_ = src->size_;
    precision_ = src->precision_;
    attributes_ = src->attributes_;
    internalCalc_ = src->internalCalc_;
    Changed(false);
    return;
  }
  TCollectionItem::Assign(Source);
}

TFieldDefs::TFieldDefs(TDataSet* Owner)
    : TOwnedCollection(Owner, TCollection::ItemClass<TFieldDef>()), dataSet_(Owner) {}

TFieldDef* TFieldDefs::Add(const std::string& Name, TFieldType DataType, int Size, bool Required) {
  if (IndexOf(Name) >= 0) DatabaseError(Format(SDuplicateFieldName, Name.c_str()), dataSet_);
  TFieldDef* d = AddFieldDef();
  d->SetName(Name);
  d->SetDataType(DataType);
  d->SetSize(Size);
  d->SetRequired(Required);
  return d;
}

int TFieldDefs::IndexOf(std::string_view Name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(Items(i)->Name(), Name)) return i;
  return -1;
}

TFieldDef* TFieldDefs::Find(std::string_view Name) const {
  TFieldDef* d = FindDef(Name);
  if (!d) DatabaseError(Format(SFieldNotFound, std::string(Name).c_str()), dataSet_);
  return d;
}

void TFieldDefs::Update(TCollectionItem*) {
  updated_ = false;
  if (dataSet_) dataSet_->DefChanged(this);
}

void TFieldDefs::Update() {
  if (!updated_ && dataSet_) dataSet_->InitFieldDefs();
  // Set after InitFieldDefs, because definitions added during that call report changes that clear
  // the flag.
  updated_ = true;
}

}  // namespace kv
