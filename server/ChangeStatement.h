#pragma once
// The SQL statement that applies one item of a change list, for providers
// that apply change lists by statements. Names from the client are checked
// against the plain-identifier rule (the whole item, before anything runs)
// and quoted by the caller's rule; every value is a parameter: the key values
// :KEY, the record's values :FIELD, a key field's new value :NEW_FIELD.
#include <functional>
#include <string>
#include <vector>

namespace kv {

class TKvRecords;

struct TChangeStatement {
  std::string Text;               // empty for an item kind other than 1 to 3
  std::vector<std::string> Keys;  // the item's key fields, in order
  // True for a key field (names compare without regard to case).
  bool IsKey(const std::string& aName) const;
  // The parameter that carries aField's new value.
  std::string ValueParam(const std::string& aField, bool aUpdate) const;
};

// Kind 1 updates (a Null value is written as NULL), 2 inserts (Null values
// left out), 3 deletes. Raises for a name that is not a plain identifier.
TChangeStatement ChangeItemStatement(const TKvRecords& aItem,
                                     const std::function<std::string(const std::string&)>& aQuote);

// Key fields of a change item: split at every ";", the part after the last
// one only when not blank, nothing trimmed (a stray blank then fails the
// identifier check instead of naming another column).
std::vector<std::string> SplitKeyFields(const std::string& aKeys);

}  // namespace kv
