#include "memtable/KvMemFilter.h"

#include "memtable/KvMemCursor.h"
#include "platform/db/DBConsts.h"

namespace kv {

namespace {

constexpr const char* kFieldNotFound = "Field %s is not found";

std::string WithName(const char* message, std::string_view name) {
  std::string text = message;
  text.replace(text.find("%s"), 2, std::string(name));
  return text;
}

// Two fields of one type; short texts may differ in length, so each side
// is read with its own field.
int CompareFields(const void* a, const TKvMemField& fa, const void* b, const TKvMemField& fb, bool ci) {
  if (fa.FieldType == vftSmallStr && fa.Length != fb.Length) {
    const std::string_view ta = SlotShortStr(a, fa), tb = SlotShortStr(b, fb);
    if (fa.Numeric == 1 && ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    return CompareMemText(ta, tb, ci);
  }
  return CompareBuf(a, b, fa, ci);
}

bool ClauseHolds(TKvMemClause clause, int r) {
  switch (clause) {
    case vcEqual: return r == 0;
    case vcGreat: return r > 0;
    case vcLess: return r < 0;
    case vcGreatEqual: return r >= 0;
    case vcLessEqual: return r <= 0;
    case vcNotEqual: return r != 0;
    default: return true;  // "*=" tests nothing
  }
}

}  // namespace

struct TKvMemFilter::Bound {
  const TKvMemCField* Cond = nullptr;
  bool NullLiteral = false;            // the right operand is NULL
  const TKvMemField* Left = nullptr;   // null: every record is rejected
  const TKvMemField* Right = nullptr;  // the right field of a comparison of two fields
  int ValueIndex = -1;                 // the converted Value in valueFields_ / values_
};

TKvMemFilter::TKvMemFilter(TKvMemFilterList& List, const TKvMemCursor& Cursor, const TComponent* Dataset)
    : cursor_(Cursor), dataset_(Dataset) {
  bound_.reserve(List.size());
  std::vector<std::pair<int, const std::string*>> conversions;  // value slot, text
  int32_t valueSize = 0;
  for (TKvMemCField& c : List) {
    Bound b;
    b.Cond = &c;
    b.NullLiteral = c.RightType == vttNull;
    b.Left = Cursor.FindFieldInfo(c.LeftName);
    if (b.Left == nullptr && (c.LeftType == vttIdent || c.LeftType == vttQuoted))
      DatabaseError(WithName(kFieldNotFound, c.LeftName), Dataset);

    const TKvMemField* named = nullptr;  // the field the right operand names
    switch (c.RightType) {
      case vttIdent:
        named = Cursor.FindFieldInfo(c.RightName);
        if (named == nullptr) DatabaseError(WithName(kFieldNotFound, c.RightName), Dataset);
        c.Value.clear();
        break;
      case vttQuoted:
        named = Cursor.FindFieldInfo(c.RightName);
        if (named != nullptr) {
          c.Value.clear();  // a literal that names a field stands for it
        } else {
          c.Value = c.RightName;
          if (c.Clause == vcLike) c.Mask = std::make_unique<TKvMemMask>(c.Value);
        }
        break;
      case vttNumber:
      case vttTrue:
      case vttFalse: c.Value = c.RightName; break;
      case vttNull: c.Value.clear(); break;
      default: break;
    }
    if (c.Clause == vcLike) {
      // LIKE needs a pattern: only a quoted literal that names no field is one.
      if (c.RightType != vttQuoted || named != nullptr) DatabaseError(_V_ERRCOMPARING, Dataset);
    } else if (b.Left != nullptr) {
      // The right value: a field of the record when Value is empty and
      // RightName names one, else Value in the left field's type.
      if (c.Value.empty() && !c.RightName.empty()) b.Right = Cursor.FindFieldInfo(c.RightName);
      if (b.Right == nullptr) {
        auto f = std::make_unique<TKvMemField>(*b.Left);
        f->Offset = valueSize;
        valueSize += f->Size;
        b.ValueIndex = static_cast<int>(valueFields_.size());
        conversions.emplace_back(b.ValueIndex, &c.Value);
        valueFields_.push_back(std::move(f));
      }
    }
    bound_.push_back(b);
  }
  values_ = std::make_unique<TKvMemBuffer>(valueFields_, valueSize);
  for (const auto& [index, text] : conversions) {
    const TKvMemField& f = *valueFields_[static_cast<size_t>(index)];
    AssignBufFromStr(values_->Slot(f), *text, f);
  }
}

TKvMemFilter::~TKvMemFilter() = default;

bool TKvMemFilter::Match(const TKvMemRecord& Record, bool CaseInsensitive) const {
  return MatchBuffer(Record.Data, CaseInsensitive);
}

bool TKvMemFilter::MatchBuffer(const uint8_t* Data, bool CaseInsensitive) const {
  if (Data == nullptr) return false;
  for (const Bound& b : bound_) {
    if (b.Left == nullptr) return false;
    const TKvMemCField& c = *b.Cond;
    const void* left = Data + b.Left->Offset;
    if (cursor_.NullFlagsOffset() >= 0 && c.Clause != vcLeftEqual) {
      // A layout that keeps NULL apart compares as SQL does: NULL matches
      // only "= NULL", a value only "<> NULL", and NULL meets no value.
      const bool leftNull = cursor_.IsNullIn(Data, b.Left);
      if (b.NullLiteral) {
        if (c.Clause == vcEqual ? !leftNull : c.Clause == vcNotEqual ? leftNull : true) return false;
        continue;
      }
      if (leftNull || (b.Right != nullptr && cursor_.IsNullIn(Data, b.Right))) return false;
    }
    if (c.Clause == vcLike) {
      if (!c.Mask) DatabaseError(_V_ERRCOMPARING, dataset_);
      if (!c.Mask->Matches(SlotText(left, *b.Left, false))) return false;
      continue;
    }
    int r;
    if (b.Right != nullptr) {
      if (b.Right->FieldType != b.Left->FieldType) DatabaseError(_V_TYPESNOTEQUAL, dataset_);
      r = CompareFields(left, *b.Left, Data + b.Right->Offset, *b.Right, CaseInsensitive);
    } else {
      const TKvMemField& f = *valueFields_[static_cast<size_t>(b.ValueIndex)];
      r = CompareBuf(left, values_->Slot(f), f, CaseInsensitive);
    }
    if (!ClauseHolds(c.Clause, r)) return false;
  }
  return true;
}

}  // namespace kv
