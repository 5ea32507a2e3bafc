#include "relay/RelayQuery.h"

#include <charconv>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/BufMemStream.h"
#include "core/MessageList.h"
#include "core/PacketValue.h"
#include "memtable/KvMemField.h"
#include "platform/db/Fields.h"
#include "platform/rtl/AnsiStrings.h"
#include "sql/SqlDriver.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

struct THeadField {
  std::string_view Name;
  int32_t Type = 0;
  int32_t Size = 0;
};

// The types the table keeps and writes back under the same code and size;
// the others are mapped or resized on the way.
bool SameTypeBack(int32_t aType, int32_t aSize) {
  // A code off the list is no type at all (it comes from the wire).
  if (aType < ftUnknown || aType > ftOraInterval) return false;
  const TFieldType type = static_cast<TFieldType>(aType);
  if (!KeepsOwnType(type)) return false;
  return type == ftString ? aSize > 0 && aSize <= SqlLongestText : aSize == 0;
}

bool ReadHead(TPacketBytes& aIn, int32_t& aRecords, std::vector<THeadField>& aFields) {
  int32_t total = 0, count = 0;
  if (!aIn.Read(aRecords) || !aIn.Read(total) || !aIn.Read(count)) return false;
  // An unfiltered table writes its record count as the total.
  if (aRecords < 0 || total != aRecords || count <= 0 || static_cast<size_t>(count) > aIn.Left() / 13) return false;
  aFields.resize(static_cast<size_t>(count));
  std::string names;
  for (THeadField& f : aFields) {
    uint8_t required = 1;
    if (!aIn.ReadCounted(f.Name) || !aIn.Read(f.Type) || !aIn.Read(required) || !aIn.Read(f.Size)) return false;
    if (required != 0 || f.Name.empty() || f.Name.find_first_of("\r\n") != std::string_view::npos ||
        !SameTypeBack(f.Type, f.Size))
      return false;
    names.append(f.Name).append("\r\n");
  }
  // A name given twice would be one field of the table (a set, as a packet
  // may name many fields).
  std::unordered_set<std::string> seen;
  for (const THeadField& f : aFields)
    if (!seen.insert(UpperCase(f.Name)).second) return false;
  std::string_view text;
  return aIn.ReadCounted(text) && text == names;
}

// A large integer as its field writes it: empty for Null, else the plain
// decimal form.
bool LargeintForm(std::string_view aText) {
  if (aText.empty()) return true;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), v);
  if (ec != std::errc() || end != aText.data() + aText.size()) return false;
  char digits[24];
  const auto back = std::to_chars(digits, digits + sizeof digits, v).ptr;
  return std::string_view(digits, static_cast<size_t>(back - digits)) == aText;
}

// A date, time or date-time as its field keeps and writes it back.
bool DateForm(int32_t aType, double aValue) {
  try {
    const TDateTime v(aValue);
    double back;
    if (aType == ftDate) back = DayNumberToDateTime(DateTimeToDayNumber(v)).Val;
    else if (aType == ftTime) back = TimeMSecsToDateTime(DateTimeToTimeMSecs(v)).Val;
    else back = MSecsToDateTime(DateTimeToMSecs(v)).Val;
    return std::memcmp(&back, &aValue, sizeof back) == 0;
  } catch (...) { return false; }
}

// One value in the form the field writes: its type byte and code, a Null
// where the field writes Null.
bool ValueForm(TPacketBytes& aIn, const THeadField& aField) {
  uint8_t type = 0;
  uint32_t code = 0;
  if (!aIn.Read(type) || !aIn.Read(code)) return false;
  std::string_view bytes;
  switch (aField.Type) {
    case ftString:
      return type == ftString && code == varString && aIn.ReadCounted(bytes) &&
             bytes.size() <= static_cast<size_t>(aField.Size) && std::memchr(bytes.data(), 0, bytes.size()) == nullptr;
    case ftLargeint: return type == ftLargeint && code == varString && aIn.ReadCounted(bytes) && LargeintForm(bytes);
    case ftMemo:
    case ftBlob:
      // Written as a blob; empty bytes are Null.
      if (type != ftBlob) return false;
      return code == varNull || (code == (varArray | varByte) && aIn.ReadCounted(bytes) && !bytes.empty());
    default: break;
  }
  if (type != aField.Type) return false;
  if (code == varNull) return true;
  switch (aField.Type) {
    case ftSmallint:
    case ftInteger: {
      int32_t v = 0;
      if (code != varInteger || !aIn.Read(v)) return false;
      return aField.Type == ftInteger || (v >= INT16_MIN && v <= INT16_MAX);
    }
    case ftFloat: {
      double v = 0;
      return code == varDouble && aIn.Read(v);
    }
    case ftBoolean: {
      uint8_t v = 2;
      return code == varBoolean && aIn.Read(v) && v <= 1;
    }
    default: {  // dates and times
      double v = 0;
      return code == varDate && aIn.Read(v) && DateForm(aField.Type, v);
    }
  }
}

// Bytes kept alive by whatever holds them, read as a memory stream.
class TKeptBytes : public TCustomBufMemStream {
public:
  TKeptBytes(std::shared_ptr<const char> aBytes, size_t aSize)
      : TCustomBufMemStream(const_cast<char*>(aBytes.get()), static_cast<int64_t>(aSize)), bytes_(std::move(aBytes)) {}

private:
  std::shared_ptr<const char> bytes_;
};

}  // namespace KV_UNIT
}  // namespace

bool PacketPassesAsIs(std::string_view aPacket, int32_t& aRecords, size_t& aHeadSize) {
  const auto* start = reinterpret_cast<const uint8_t*>(aPacket.data());
  TPacketBytes in(start, aPacket.size());
  std::vector<KV_UNIT::THeadField> fields;
  if (!KV_UNIT::ReadHead(in, aRecords, fields)) return false;
  aHeadSize = in.Used(start);
  for (int32_t r = 0; r < aRecords; ++r)
    for (const KV_UNIT::THeadField& f : fields)
      if (!KV_UNIT::ValueForm(in, f)) return false;
  return in.Left() == 0;
}

std::shared_ptr<TStream> TRelayQuery::TakePacket(int32_t& aRecords) {
  aRecords = keptRecords_;
  return std::move(kept_);
}

bool TRelayQuery::FetchOpen(TmList& Reply) {
  kept_.reset();
  const bool armed = passOn_;
  passOn_ = false;
  if (!TQueryMan::FetchOpen(Reply)) return false;
  if (!armed || !Reply.Find("DATA") || Reply.ReadType(Reply.Cursor()) != rfStream) return true;
  const int32_t at = Reply.Cursor();
  const std::string_view bytes = Reply.AsView(at);
  int32_t records = 0;
  size_t head = 0;
  if (!PacketPassesAsIs(bytes, records, head)) return true;
  // A large packet stays in the frame it came in; a small one is copied.
  std::shared_ptr<const char> keep = Reply.Item(at).Shared;
  if (!keep) {
    auto copy = std::make_shared<std::string>(bytes);
    keep = std::shared_ptr<const char>(copy, copy->data());
  }
  kept_ = std::make_shared<KV_UNIT::TKeptBytes>(std::move(keep), bytes.size());
  keptRecords_ = records;
  // The table opens with the packet's fields alone.
  std::string fields(bytes.substr(0, head));
  std::memset(fields.data(), 0, sizeof(int32_t));  // the record count
  Reply.WriteStreamData("DATA", std::move(fields));
  return true;
}

}  // namespace kv
