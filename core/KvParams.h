#pragma once
// The parameter list: an ordered list of named values, each with a direction
// and a blob marking, that carries the parameters of queries, stored
// procedures, business objects, logins and cursors. It travels inside a
// message list as one stream item (as a rule "PARAMS"; output parameters
// come back as "PARAMT").
//
// Stream form (integers 32-bit signed little-endian):
//   [-1]            only when the list is extended (carries field types)
//   count
//   count times:    blob flag (1 byte), name (32-bit length + bytes),
//                   size (integer), parameter type (1 byte),
//                   field type (1 byte, extended lists only), Variant value
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/FieldTypes.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TmList;
class TkvParams;
class TParams;

class TkvParam : public TObject {
public:
  // Value Null, every other field zero.
  explicit TkvParam(TkvParams* AOwner) : owner_(AOwner) {}
  std::string ClassName() const override { return "TkvParam"; }

  const std::string& Name() const { return name_; }
  void SetName(std::string v) { name_ = std::move(v); }
  // A blob parameter holds its bytes as a byte array (Null when empty).
  const Variant& Value() const { return value_; }
  void SetValue(Variant v) { value_ = std::move(v); }
  bool IsBlob() const { return isBlob_; }
  void SetIsBlob(bool v) { isBlob_ = v; }
  // Byte count of a blob parameter's data; 0 for value parameters.
  int32_t Size() const { return size_; }
  void SetSize(int32_t v) { size_ = v; }
  TParamType ParamType() const { return paramType_; }
  void SetParamType(TParamType v) { paramType_ = v; }
  // Meaningful only in an extended list.
  TFieldType FieldType() const { return fieldType_; }
  void SetFieldType(TFieldType v) { fieldType_ = v; }
  TkvParams* Owner() const { return owner_; }

  // Writes the bytes of a byte-array value at the stream's position; nothing
  // for any other value.
  void ValueToStream(TStream& Stream) const;

private:
  std::string name_;
  Variant value_ = Variant::Null();
  bool isBlob_ = false;
  int32_t size_ = 0;
  TParamType paramType_ = ptUnknown;
  TFieldType fieldType_ = ftUnknown;
  TkvParams* owner_;
};

// Not thread-safe: owners serialise access.
class TkvParams : public TObject {
public:
  TkvParams() = default;
  ~TkvParams() override;
  TkvParams(const TkvParams&) = delete;
  TkvParams& operator=(const TkvParams&) = delete;
  std::string ClassName() const override { return "TkvParams"; }

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // EListError "List index out of bounds (%d)" outside 0..Count-1.
  TkvParam* GetItems(int32_t Index) const;
  // Frees every parameter and clears Extended.
  void Clear();
  // Set by the additions that take a field type and by loading an extended
  // stream; only an extended list carries field types.
  bool Extended() const { return extended_; }

  // A value parameter (IsBlob False, Size 0).
  TkvParam* AddParams(const std::string& Name, const Variant& Value, TParamType ParamType);
  TkvParam* AddParams(const std::string& Name, const Variant& Value, TFieldType FieldType, TParamType ParamType);
  // A blob parameter holding the whole stream (Null when empty); Size is the
  // stream's size.
  TkvParam* AddBlobParams(const std::string& Name, TStream& Stream, TParamType ParamType);
  // A blob parameter holding a byte array or Null (EInvalidCast for anything
  // else); Size is the array's byte count.
  TkvParam* AddBlobParams(const std::string& Name, const Variant& Value, TParamType ParamType);
  TkvParam* AddBlobParams(const std::string& Name, TStream& Stream, TFieldType FieldType, TParamType ParamType);
  TkvParam* AddBlobParams(const std::string& Name, const Variant& Value, TFieldType FieldType, TParamType ParamType);
  // An input parameter.
  TkvParam* Add(const std::string& Name, const Variant& Value);
  TkvParam* Add(const Variant& Value);

  // The value at the index; EListError outside 0..Count-1.
  const Variant& At(int32_t Index) const;
  // The default at or past Count; EListError for a negative index.
  Variant At(int32_t Index, const Variant& Default) const;
  // Sets the value, Size 0 and IsBlob; EListError outside 0..Count-1.
  void ReplaceAt(int32_t Index, const Variant& Value, bool IsBlob);
  // Appends unnamed Null input parameters until the index exists, then ReplaceAt.
  void AddAt(int32_t Index, const Variant& Value, bool IsBlob);

  // First parameter of that name, ASCII case ignored; nullptr when none.
  TkvParam* ParamByName(std::string_view Name) const;
  // Index of the first parameter of exactly that name; -1 when none.
  int32_t IndexOf(std::string_view Name) const;
  Variant GetValues(std::string_view Name, const Variant& Default) const;

  // The stream form at the stream's position.
  void SaveToStream(TStream& Stream) const;
  // Clears the list and reads the stream form from the stream's position.
  // A truncated or malformed form (a count or length past the bytes left, a
  // negative count or size, a direction above ptResult, a field type above
  // ftOraInterval) raises EReadError "Stream read error", an unknown value
  // code the value encoding's KvException; the parameters read completely
  // before the fault stay in the list.
  void LoadFromStream(TStream& Stream);
  // The stream form as a byte array.
  Variant SaveToVariant() const;
  // Loads the stream form from the bytes of a byte array (EInvalidCast for
  // any other value but Empty and Null, which read as no bytes).
  void LoadFromVariant(const Variant& V);

  // The stream form as one stream item, replacing an item of the same name.
  void AddToTmList(std::string_view ItemName, TmList& List) const;
  // Clears the list, then loads the item when it is present and not empty.
  void ReadFromTmList(std::string_view ItemName, TmList& List);

  // Copies every parameter into the collection: into its namesake (ASCII
  // case ignored) or a new one; an extended list sets the data type; the
  // direction is set; a blob gives its bytes as blob data, any other
  // parameter its value.
  void AssignToParams(TParams& Params) const;
  // Clears the list and copies the collection's parameters in (skipping
  // ptInput ones when SkipInput): the blob kinds (blob, graphic, formatted
  // memo, the OLE kinds, typed binary, the Oracle blob and clob; a memo is a
  // value) as blob parameters, Null with size 0 when they hold no bytes;
  // the rest as value parameters. The list is not extended.
  void LoadFromParams(const TParams& Params, bool SkipInput);

private:
  TkvParam* WithFieldType(TkvParam* p, TFieldType FieldType);
  TkvParam* Append(const std::string& Name, const Variant& Value, bool IsBlob, int32_t Size, TParamType ParamType);
  TkvParam& Item(int32_t Index) const;

  std::vector<std::unique_ptr<TkvParam>> items_;
  bool extended_ = false;
};

}  // namespace kv
