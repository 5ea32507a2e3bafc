#pragma once
// A named, typed value list in the big-endian form that Java clients read
// and write, and the dump of a dataset in the same byte order.
//
// List stream: size of the whole stream (this word included), item count,
// then per item its name, wire code (1 byte) and payload. Loading refuses
// negative counts, lengths past the end and unknown wire codes with
// EReadError; items read before the fault stay in the list.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/DataSet.h"
#include "platform/db/FieldTypes.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TkvjvList : public TObject {
public:
  // Item types; see ListTypeToByte for their wire codes.
  enum TListType : uint8_t { stString, stInteger, stBoolean, stDouble, stStream, stInt64, stByte };

  struct TItem : TObject {
    TListType Type = stString;
    Variant Value;
  };

  explicit TkvjvList(bool Unique = false) : unique_(Unique) {}
  ~TkvjvList() override;
  TkvjvList(const TkvjvList&) = delete;
  TkvjvList& operator=(const TkvjvList&) = delete;
  std::string ClassName() const override { return "TkvjvList"; }

  bool Unique() const { return unique_; }

  // A blank name raises Exception "name can not be blank". With Unique an
  // item of that name (any case) gets the value and type; otherwise a new
  // item is appended.
  void WriteString(const std::string& Name, const std::string& Value);
  void WriteInt(const std::string& Name, int32_t Value);
  void WriteBoolean(const std::string& Name, bool Value);
  void WriteDouble(const std::string& Name, double Value);
  void WriteInt64(const std::string& Name, int64_t Value);
  void WriteByte(const std::string& Name, uint8_t Value);
  // The whole stream (rewound) as a byte array.
  void WriteStream(const std::string& Name, TStream& Stream);
  // The dataset dump of DataSet from its current record on.
  void WriteDataset(const std::string& Name, TDataSet& DataSet);

  // The first item of that name converted to the asked type, else Default.
  std::string ReadString(std::string_view Name, const std::string& Default) const;
  int32_t ReadInt(std::string_view Name, int32_t Default) const;
  bool ReadBoolean(std::string_view Name, bool Default) const;
  double ReadDouble(std::string_view Name, double Default) const;
  int64_t ReadInt64(std::string_view Name, int64_t Default) const;
  uint8_t ReadByte(std::string_view Name, uint8_t Default) const;
  // Writes the item's bytes at Stream's position; an absent name writes
  // nothing, another type raises KvException "Type mismatch to read Stream".
  void ReadStream(std::string_view Name, TStream& Stream) const;

  int32_t IndexOf(std::string_view Name) const;
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Index errors raise EStringListError "List index out of bounds (%d)".
  Variant GetItems(int32_t i) const;
  const std::string& Getnames(int32_t i) const;
  Variant* GetPItems(int32_t i);
  const Variant* GetPItems(int32_t i) const;
  TListType DataType(int32_t i) const;
  // An absent name raises the index error for -1.
  TListType DataType(std::string_view Name) const;
  // Byte count of an array value, 0 for any other.
  int32_t DataSize(int32_t i) const;

  void Delete(int32_t i);
  void Delete(std::string_view Name);  // an absent name is ignored
  void Clear();

  // Appends copies of all items to Target / moves them there (names kept, no
  // Unique check on Target).
  void CopyTo(TkvjvList& Target) const;
  void MoveTo(TkvjvList& Target);

  void SaveToStream(TStream& Stream) const;
  // Expects Stream positioned after the size word; adds the items through the
  // write operations (so Unique applies) without clearing first.
  void LoadFromStream(TStream& Stream);
  // False when Stream holds fewer than 4 bytes; otherwise reads the size word
  // at offset 0 into Size (the position is then 4) and tells whether Stream
  // holds at least Size bytes.
  static bool CheckEnd(TStream& Stream, int32_t& Size);

private:
  struct Entry {
    std::string Name;
    std::unique_ptr<TItem> Item;
  };
  void Put(const std::string& Name, TListType Type, Variant Value);
  const TItem* Find(std::string_view Name) const;
  const Entry& At(int32_t i) const;

  std::vector<Entry> items_;
  bool unique_;
};

// Wire codes: stString 4, stInteger 0, stBoolean 3, stDouble 2, stStream 5,
// stInt64 1, stByte 6. Values outside 0..6 raise EConvertError.
uint8_t ListTypeToByte(TkvjvList::TListType Type);
TkvjvList::TListType ByteToListType(uint8_t Code);

// The list stream, written at Stream's position; the size word at offset 0
// is patched with Stream's size afterwards, so write into an empty stream.
void SaveToJavaStream(const TkvjvList& List, TStream& Stream);
void LoadFromjavaStream(TkvjvList& List, TStream& Stream);

// Dump codes: 0 integer, 1 int64, 2 double, 3 Boolean, 4 text, 5 bytes.
uint8_t FieldTypeToByte(TFieldType FieldType);
// Field count; per field name, code and size; record count; per record and
// field the value's code and value, from the current record to the end.
void SaveDatasettojavaStream(TDataSet& DataSet, TStream& Stream);

}  // namespace kv
