#pragma once
// The dataset packet of a client memory table: written and loaded with every
// event handler of the table switched off, so that no application handler
// runs while a page of rows goes out or comes in.
#include <cstdint>
#include <functional>
#include <string>

#include "core/DatasetPacket.h"
#include "memtable/KvMemDS.h"

namespace kv {

// SaveDBToStream of the table (no connected user) with its controls
// disabled and its handlers detached for the run.
bool SaveKvDBToStream(TKvCustomMemtable* aTable, TStream& aStream, int32_t aPage, int32_t aPageSize,
                      const std::string& aFieldList, bool aBlob);
// LoadDBFromStream into the table with its events off (DisableEvent) while
// the records come in; then, also when a record fails, the loaded records
// are committed (they are not pending changes), the table goes to its first
// record and its events come back. With aBulk, a packet in memory is read
// straight into the table's record buffers, each column by the form of its
// field (numbers, Booleans, dates and times, texts, blobs and memos), with
// the same result as record by record (aBulk false); a handler, limit,
// default, master, unique check or auto-increment field, or a value its
// field would convert otherwise or refuse, leaves the packet to that road.
bool LoadKvDBFromStream(TKvCustomMemtable* aTable, TStream& aStream, bool aRebuild, bool aBulk = true);

// The same load for a table whose open brings the packet's rows, from its
// InternalOpen: the packet's definitions (always rebuilt), then aOpenCursor
// opens the table's cursor and fields, then the records go in (in bulk when
// they can) with the table's events off, and count as unchanged. The open
// then completes once, showing them; nothing is closed or reopened.
void LoadKvDBOpening(TKvCustomMemtable* aTable, TStream& aStream, const std::function<void()>& aOpenCursor);

}  // namespace kv
