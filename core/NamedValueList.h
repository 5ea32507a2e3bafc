#pragma once
// A list of named, typed Variants with its own (optionally compressed) stream
// form. The server's global variables, the items that plug-ins exchange and
// the file services keep their values in it; it travels inside a message
// list as one stream item.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TmList;

// Item types; one byte in the stream form.
enum TListType : uint8_t {
  stNone,
  stString,
  stInteger,
  stBoolean,
  stDouble,
  stDateTime,
  stCurrency,
  stStream,
  stArray,
  stList,
  stRefer,
  stByteArray,
  stBuffer,
  stInt64,
  stOther,
};

// Identifier at the head of the stream form (bytes 9D 4E BA 00).
inline constexpr uint32_t conSListID = 0x00BA4E9D;

// One item record. Saved holds the value put aside by Push.
struct TsListItem : TObject {
  TListType ItemType = stNone;
  Variant Value;
  Variant Saved = Variant::Null();
};

// Not thread-safe: owners serialise access.
class TCustomNamedValueList : public TObject {
public:
  explicit TCustomNamedValueList(bool Unique = false);
  ~TCustomNamedValueList() override;
  TCustomNamedValueList(const TCustomNamedValueList&) = delete;
  TCustomNamedValueList& operator=(const TCustomNamedValueList&) = delete;

  bool Compress() const { return compress_; }
  void SetCompress(bool v) { compress_ = v; }
  bool Unique() const { return unique_; }

  // Every add raises Exception "name can not be blank" for an empty name. With
  // Unique, an existing name (any case) gets the new value, type and a Null
  // Saved; otherwise a new item is appended.
  void Add(const std::string& Name, const Variant& Value);
  // The whole stream (rewound) as a byte array; Null for an empty stream.
  void AddStream(const std::string& Name, TStream& Stream);
  void AddBuffer(const std::string& Name, const void* Buffer, size_t Size);
  // References travel as process-local handles, never as addresses. An
  // object's handle is withdrawn when it is destroyed.
  void AddRefer(const std::string& Name, TObject* Obj);
  void AddRefer(const std::string& Name, const void* Pointer);
  // The stream form of the other list as a byte array.
  void AddList(const std::string& Name, TCustomNamedValueList& List);

  Variant Read(std::string_view Name, const Variant& Default) const;
  // Exception "TNamedValueList: Index out of range error" when absent.
  Variant GetValues(std::string_view Name) const;
  // Index errors raise EListError "List index out of bounds (%d)".
  Variant GetItems(int32_t i) const;
  const std::string& Getnames(int32_t i) const;
  Variant* GetPItems(int32_t i);
  TListType DataType(int32_t i) const;
  TListType DataType(std::string_view Name) const;  // stNone when absent
  // Element count of item i's array value (the bytes of stream, buffer and
  // list items); 0 for an empty (Null) value.
  int32_t DataSize(int32_t i) const;

  // Stream, buffer and list items only (KvException "Type mismatch to read
  // Stream" for others); an absent name reads nothing.
  void ReadStream(std::string_view Name, TStream& Stream) const;
  // Copies into a block of Capacity bytes and returns the count; EReadError
  // when the item does not fit; 0 when absent.
  size_t ReadBuffer(std::string_view Name, void* Buffer, size_t Capacity) const;
  // The item's bytes in a block of their own (empty when absent).
  std::vector<uint8_t> ReadBuffer(std::string_view Name) const;
  // The object behind the item's handle; nullptr when absent or unknown.
  void* ReadRefer(std::string_view Name) const;
  // KvException "Invalid data type" for an item that is no list; an absent
  // name leaves List as it is.
  void ReadList(std::string_view Name, TCustomNamedValueList& List) const;

  int32_t IndexOf(std::string_view Name) const;
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void Delete(int32_t i);
  void Delete(std::string_view Name);  // an absent name is ignored
  void Clear();

  void Push(int32_t i);       // Saved := Value
  void Pop(int32_t i);        // Value := Saved; Saved := Null
  void ClearPush(int32_t i);  // Saved := Null

  // Appends copies (Saved Null) to Target, ignoring Target's Unique.
  void CopyTo(TCustomNamedValueList& Target) const;
  // Appends every item record to Target, ignoring Target's Unique, and
  // empties this list.
  void MoveTo(TCustomNamedValueList& Target);

  // The stream form. Key is accepted and not used. Loading clears the list,
  // raises Exception "Invalid datalist format" for another identifier and
  // EReadError for a truncated or inconsistent form (the list is then empty);
  // the writer's flag does not change Compress.
  void SaveToStream(TStream& Stream, const std::string& Key = "") const;
  void LoadFromStream(TStream& Stream, const std::string& Key = "");
  void SaveToFile(const std::string& FileName, const std::string& Key = "") const;
  void LoadFromFile(const std::string& FileName, const std::string& Key = "");
  std::string SaveToString() const;
  void LoadFromString(std::string_view S);
  Variant SaveToVariant() const;
  void LoadFromVariant(const Variant& V);

  // An rfStream item called Name holding the stream form; nothing when empty.
  void WriteToList(std::string_view Name, TmList& mList) const;
  // Clears, then loads from the item Name when it is present and not empty.
  void ReadFromList(std::string_view Name, TmList& mList);

private:
  struct Entry {
    std::string Name;
    std::unique_ptr<TsListItem> Item;
  };
  void AddItem(const std::string& Name, Variant Value, TListType Type);
  void Append(std::string Name, TListType Type, Variant Value);
  const TsListItem* Find(std::string_view Name) const;
  const TsListItem* CheckedBytesItem(std::string_view Name) const;
  const Entry& At(int32_t i) const;
  Entry& At(int32_t i);

  std::vector<Entry> items_;
  bool compress_ = false;
  bool unique_;
};

class TNamedValueList : public TCustomNamedValueList {
public:
  using TCustomNamedValueList::TCustomNamedValueList;
};

}  // namespace kv
