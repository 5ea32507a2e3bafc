#pragma once
// Values between Variants and dataset fields, as the wire carries them: a
// blob travels as a byte array (Null when empty) and a large integer as its
// decimal text; every other field as its Variant value. Also the short
// field finders of the library.
#include <string_view>

#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Variant.h"

namespace kv {

// Empty or Null clears the field; a blob field takes the bytes of a byte
// array; a large-integer field takes V through its text; any other field
// takes V as its value.
void VarAsField(const Variant& V, TField* Field);
// A blob field's bytes (Null when empty), a large-integer field's text as a
// String (Null when the field is null), any other field's Value.
Variant FieldAsVar(TField* Field);
// The current record's fields 0..FieldCount-1 from / to an array of
// Variants. VarAsRecord takes element LowBound + i for field i and leaves
// the fields past the array's end alone; EVariantError when V is no array.
void VarAsRecord(const Variant& V, TDataSet* DataSet);
Variant RecordAsVar(TDataSet* DataSet);

// The dataset's field of that name ("Field '%s' not found" naming the
// dataset otherwise); BlobField and LargeIntField raise EInvalidCast
// "Invalid class typecast" when the field is of another class.
TField* DBF(TDataSet* DataSet, std::string_view Name);
TBlobField* BlobField(TDataSet* DataSet, std::string_view Name);
TLargeintField* LargeIntField(TDataSet* DataSet, std::string_view Name);
// A blob field's content as a byte array (Null when empty); a byte array
// (or Null, which clears) loaded into a blob field.
Variant Blob2V(TField* Field);
void V2Blob(const Variant& V, TField* Field);

}  // namespace kv
