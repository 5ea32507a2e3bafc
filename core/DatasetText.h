#pragma once
// Any dataset as lines of double-quoted items (its field scheme, then its
// records), and the double-quoted values of such a text read back.
//
//   "FIELDS=2"
//   "ID,int,4"          name, type word, data size
//   "NAME,string,21"
//   "RECORDS=2"         DatasetToStr only, then one line per record:
//   "1","Kim"
//   "2","Lee"
#include <string>

#include "platform/classes/StringLists.h"
#include "platform/db/DataSet.h"

namespace kv {

// The scheme lines, without a final CR LF. aFlag has no effect.
std::string SchemeToStr(TDataSet* aDataset, bool aFlag);
// The scheme, the records line and one line per record from the first to
// the end (where the dataset is left); quotes inside values are doubled and
// dates written as YYYYMMDD.
std::string DatasetToStr(TDataSet* aDataset);
// Appends the double-quoted values of aText to aList ("" stands for one
// quote inside a value; text outside quotes is skipped; a value left open at
// the end is dropped).
void ReadCSV(const std::string& aText, TStrings* aList);

}  // namespace kv
