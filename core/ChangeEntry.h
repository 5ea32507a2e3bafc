#pragma once
// One entry of a change list, as the memory table writes it and a provider
// reads it back: a Variant array
//
//   [kind, key values, field count, field values]
//
// kind        kChangeModified, kChangeInserted or kChangeDeleted
//             (core/WireCodes.h), as a one-byte integer
// key values  the record's key fields (old values for a modified record)
// field count the number of named values that follow; a deletion stops
//             here with 0
// field values a byte array of named packet values (FieldToStream with the
//             name, core/DatasetPacket.h), one per field sent
#include <cstdint>
#include <vector>

#include "core/KvRecords.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Variant.h"

namespace kv {

// The entry of a record of that kind: the named values of aFields (none for
// a deletion). Null when a modified or inserted record has no field to send.
Variant MakeChangeEntry(int32_t aKind, const Variant& aKeys, const std::vector<TField*>& aFields);

// Reads an entry into aItem: its kind (0 for a code outside the three), its
// key values and its field records. A malformed entry raises EReadError, also
// for a number outside 32 bits (client bytes are refused, not cut down).
void ReadChangeEntry(const Variant& aEntry, TKvRecords& aItem);

}  // namespace kv
