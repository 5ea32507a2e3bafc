#pragma once
// The message list: an ordered list of named, typed items and the message
// frame in which it travels. Every request, reply and pushed message is one.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KvType.h"
#include "platform/rtl/Currency.h"
#include "platform/rtl/DateTime.h"
#include "platform/rtl/Extended.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Sets.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TKVStreamBase;
class TStrings;

// Item types; the code is one byte on the wire.
enum TrfType : uint8_t {
  rfBuffer = 0,
  rfBoolean = 1,
  rfInteger = 2,
  rfString = 3,
  rfExtended = 4,
  rfStream = 5,
  rfFileRef = 6,
  rfInt64 = 7,
  rfDateTime = 8,
  rfRefer = 9,
  rfArray = 10,
  rfList = 11,
  rfCurrency = 12,
  rfVariant = 13,
};
using TrfTypes = TSet<TrfType>;

// One item. Items are owned by their list and never shared between lists.
struct TRefInfo {
  std::string Name;
  int32_t Order = 0;
  std::string StrValue;  // rfString text; rfFileRef file name
  TrfType Type = rfBuffer;
  int32_t Size = 0;     // bytes in Data; text length for rfString; 0 for rfFileRef; -1 for rfRefer
  std::string Data;     // the item's own bytes (small values need no allocation)
  void* Ref = nullptr;  // the reference of an rfRefer item
  // A large stream item of a frame loaded by LoadFromFrame: its Size bytes
  // stay in the frame, which this keeps alive; Data is then empty.
  std::shared_ptr<const char> Shared;
  // The bytes of an rfStream item kept in a stream of their own (Data then
  // empty): large replies are sent from there without a copy.
  std::shared_ptr<TStream> Source;
};

class TmList : public TObject {
public:
  explicit TmList(TKVStreamBase* AOwner = nullptr);
  ~TmList() override;
  TmList(const TmList&) = delete;
  TmList& operator=(const TmList&) = delete;

  // Copies the component's encode and decode hooks into the list.
  void AssignEvent(TKVStreamBase* AOwner);

  // Bulk-add mode: writes append without replacing, and Find finds nothing.
  void StartAdd() { adding_ = true; }
  void EndAdd() { adding_ = false; }
  bool Adding() const { return adding_; }

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // Below the item count: EListError. Below the present capacity, the
  // storage shrinks to n (0 frees it).
  void SetCapacity(int32_t n);
  int32_t getCapacity() const { return static_cast<int32_t>(items_.capacity()); }
  void Add(TRefInfo item);

  // Writers: each replaces a same-named item (outside bulk-add mode) and
  // appends the new item with the next order number.
  void WriteBuffer(std::string_view Name, const void* Buffer, int32_t Size);
  void WriteString(std::string_view Name, std::string_view Value);
  void WriteInteger(std::string_view Name, int32_t Value);
  void WriteExtended(std::string_view Name, Extended Value);
  void WriteInt64(std::string_view Name, int64_t Value);
  void WriteStream(std::string_view Name, TStream* Stream);  // nullptr writes nothing
  // A stream item that takes Bytes over instead of copying them.
  void WriteStreamData(std::string_view Name, std::string&& Bytes);
  // A stream item whose bytes stay in Source (read from its start when the
  // frame is written; its size must not change while the list holds it).
  void WriteStreamSource(std::string_view Name, std::shared_ptr<TStream> Source);
  void WriteDateTime(std::string_view Name, TDateTime Value);
  void WriteBoolean(std::string_view Name, bool Value);
  void WriteRef(std::string_view Name, void* Ref);
  void WriteArray(std::string_view Name, const Variant& Value);
  void WriteList(std::string_view Name, TmList& List);
  void WriteCurrency(std::string_view Name, Currency Value);
  void WriteFileRef(std::string_view Name, std::string_view FileName);

  // Readers by name: the default when the name is absent.
  bool ReadBoolean(std::string_view Name, bool Default);
  std::string ReadString(std::string_view Name, std::string_view Default);
  int32_t ReadInteger(std::string_view Name, int32_t Default);
  Extended ReadExtended(std::string_view Name, Extended Default);
  int64_t ReadInt64(std::string_view Name, int64_t Default);
  TDateTime ReadDateTime(std::string_view Name, TDateTime Default);
  void* ReadRef(std::string_view Name, void* Default);
  Currency ReadCurrency(std::string_view Name, Currency Default);
  Variant ReadArray(std::string_view Name, const Variant& Default);
  std::string ReadFileRef(std::string_view Name, std::string_view Default);
  // Writes nothing when the name is absent.
  void ReadStream(std::string_view Name, TStream& Stream);
  // Copies into a block of Capacity bytes; Exception "Invalid name of buffer"
  // when absent, EReadError when the item does not fit. Returns the bytes copied.
  size_t ReadBuffer(std::string_view Name, void* Buffer, size_t Capacity);
  // Empties List first; loads the nested list when the name is present.
  bool ReadList(std::string_view Name, TmList& List);

  // Readers by index: the item must have the type (Exception "Incompatible
  // data type"); an index outside 0..Count-1 raises EListError.
  bool AsBoolean(int32_t i) const;
  size_t AsBuffer(int32_t i, void* Buffer, size_t Capacity) const;
  std::vector<uint8_t> AsBytes(int32_t i) const;  // rfBuffer or rfStream bytes
  TDateTime AsDateTime(int32_t i) const;
  Extended AsExtended(int32_t i) const;
  int64_t AsInt64(int32_t i) const;
  int32_t AsInteger(int32_t i) const;
  void* AsRefer(int32_t i) const;
  void AsStream(int32_t i, TStream& Stream) const;  // at the stream's position
  const std::string& AsString(int32_t i) const;
  Currency AsCurrency(int32_t i) const;
  const std::string& AsFileRef(int32_t i) const;
  bool AsList(int32_t i, TmList& List) const;
  Variant AsArray(int32_t i) const;  // rfArray, or rfStream as a byte array

  // The bytes of an rfBuffer or rfStream item wherever the list holds them
  // (valid while the item is); Exception "Incompatible data type" otherwise.
  std::string_view AsView(int32_t i) const;

  TrfType ReadType(int32_t i) const { return Item(i).Type; }
  const std::string& ReadName(int32_t i) const { return Item(i).Name; }
  int32_t ReadSize(int32_t i) const { return Item(i).Size; }
  const TRefInfo& Item(int32_t i) const;
  void CheckType(int32_t i, TrfType Type) const;
  void CheckTypes(int32_t i, TrfTypes Types) const;

  // The cursor.
  void First() { cursor_ = items_.empty() ? -1 : 0; }
  void Last() { cursor_ = Count() - 1; }
  void Next();
  void Prior();
  bool Eof() const { return cursor_ >= Count(); }
  void Go(int32_t i) { cursor_ = i; }
  int32_t Cursor() const { return cursor_; }
  // Case-insensitive search from the start; moves the cursor to the hit.
  bool Find(std::string_view Name);

  void Delete(std::string_view Name);
  void Delete(int32_t i);
  void Clear();     // keeps the order counter
  void ClearAll();  // and restarts it

  // Copies this list INTO Target (a deep copy with orders kept).
  void Assign(TmList& Target) const;
  // Adds every item name to Target.
  void Assign(TStrings& Target);
  // Moves every item to Target, which is emptied first.
  void MoveTo(TmList& Target);

  // The message frame.
  void SaveToStream(TStream& Stream, bool DeleteFileRef = false);
  bool LoadFromStream(TStream& Stream);
  // LoadFromStream of a frame held in memory, which the list may share:
  // stream items of LargeItemSize bytes or more are left in it, not copied.
  bool LoadFromFrame(std::shared_ptr<TMemoryStream> Frame);
  static constexpr size_t LargeItemSize = 64 * 1024;
  // The frame SaveToStream writes, as a stream that reads the items' sources
  // in place; nullptr when no item has one, or the frame is compressed or
  // encoded or carries a file (then SaveToStream lays it out whole).
  std::unique_ptr<TStream> FrameStream();
  void SaveToFile(const std::string& FileName);
  bool LoadFromFile(const std::string& FileName);
  std::string SaveToString();
  bool LoadFromString(std::string_view S);

  bool Compress = false;
  // The most bytes a compressed frame may inflate to when loaded (body and
  // file content together); 0 or above MaxInflateSize: MaxInflateSize. A
  // list with a bound of its own measures a compressed frame before it
  // holds it, and passes the bound on to the lists it loads from its items;
  // it does not follow a list back into the pool.
  int64_t InflateLimit = 0;
  // Tightens InflateLimit to Limit (0: no bound, which changes nothing).
  void TightenInflateLimit(int64_t Limit);
  TOnListSTream OnSendStream;
  TOnListSTream OnReceiveStream;
  int32_t MinCompressSize;

private:
  TRefInfo& NewItem(std::string_view Name, TrfType Type);
  void WriteBytes(std::string_view Name, TrfType Type, const void* Data, size_t Size);
  const TRefInfo& Typed(int32_t i, TrfType Type) const;
  // With Sources false, the bytes of the items' sources are left out.
  int64_t BodySize(bool Sources = true) const;
  // Fills exactly BodySize() bytes at Out; returns the referenced file name.
  // With SourcesAt, the sources' bytes are left out (BodySize(false) bytes)
  // and the offsets where they belong are listed instead.
  std::string WriteBody(uint8_t* Out, std::vector<size_t>* SourcesAt = nullptr) const;
  // With Frame, large stream items point into it instead of copying.
  bool ParseBody(const uint8_t* p, size_t n, int32_t* FileItem, const std::shared_ptr<const void>& Frame);
  bool Load(TStream& Stream, const std::shared_ptr<const void>& Frame);

  std::vector<TRefInfo> items_;
  int32_t cursor_ = 0;
  int32_t order_ = 0;
  bool adding_ = false;
};

// The process's pool of message lists (off by default).
void CreateListPool(bool On);
// A list from the pool (the oldest given back, with AOwner's hooks), or a new
// one (made by aMake when given).
TmList* Get_PooledList(TKVStreamBase* AOwner, TmList* (*aMake)(TKVStreamBase*) = nullptr);
// Clears the list and gives it back (or frees it when the pool is off); sets List to nullptr.
void Put_PooledList(TmList*& List);

// Holds a pooled list for one scope.
class TPooledList {
public:
  explicit TPooledList(TKVStreamBase* AOwner = nullptr) : list_(Get_PooledList(AOwner)) {}
  ~TPooledList() { Put_PooledList(list_); }
  TPooledList(const TPooledList&) = delete;
  TPooledList& operator=(const TPooledList&) = delete;
  TmList* operator->() const { return list_; }
  TmList& operator*() const { return *list_; }
  TmList* get() const { return list_; }

private:
  TmList* list_;
};

}  // namespace kv
