#pragma once
// The data-access layer's type codes as they travel on the wire: field types
// (one byte in parameter lists, an integer in dataset packets) and parameter
// directions (one byte). The ordinals are part of the byte forms: never
// reorder or insert.
#include "platform/classes/TypeInfo.h"

namespace kv {

enum TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
  ftOraTimeStamp,
  ftOraInterval,
};
KV_DECLARE_ENUM_INFO(TFieldType);

// The highest field-type code; a byte form that carries a larger one is malformed.
inline constexpr int MaxFieldType = ftOraInterval;

// The direction of a parameter of a query or stored procedure.
enum TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };
KV_DECLARE_ENUM_INFO(TParamType);

inline constexpr int MaxParamType = ptResult;

}  // namespace kv
