#pragma once
// Type information of enumerations: their member names in ordinal order, so
// that published properties can be read and written by member name.
//
// Next to an enumeration whose members run 0, 1, 2, ... write
//   enum TkvThreadModel { tmSingleThread, tmThreadPooling };
//   KV_ENUM_INFO(TkvThreadModel, tmSingleThread, tmThreadPooling)
// or, to keep the table in a source file, KV_DECLARE_ENUM_INFO(E) in the
// header and KV_DEFINE_ENUM_INFO(E, members...) in the source; the source's
// definitions also register every type by name once it is linked in.
// EnumInfo<E>() then gives the type's EnumTypeInfo.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Sets.h"

namespace kv {

struct EnumTypeInfo {
  std::string Name;                // "TkvThreadModel"
  std::vector<std::string> Names;  // member names, index = ordinal

  int Count() const { return static_cast<int>(Names.size()); }
  // "" for an ordinal outside the type.
  std::string NameOf(int64_t ordinal) const;
  // The ordinal of a member name (ASCII case ignored), -1 when unknown.
  int OrdinalOf(std::string_view name) const;
};

// Registers a type (the macros call it once per type). The returned reference
// stays valid for the life of the process.
const EnumTypeInfo& RegisterEnumType(std::string name, std::vector<std::string> names);
// A registered type by name (ASCII case ignored; the first of that name),
// nullptr when unknown.
const EnumTypeInfo* FindEnumType(std::string_view name);

// Set <-> text by member name: "[soSyncLogin, soDebugMode]", "[]".
std::string SetToText(const EnumTypeInfo& info, uint64_t bits);
// Accepts spaces anywhere and the brackets optional; an unknown member raises
// EConvertError "Invalid property element: %s".
uint64_t TextToSet(const EnumTypeInfo& info, std::string_view text);

// Typed helpers over the info found by argument-dependent lookup.
template <class E>
const EnumTypeInfo& EnumInfo() {
  return EnumTypeInfoOf(static_cast<E*>(nullptr));
}
template <class E>
std::string EnumToText(E value) {
  return EnumInfo<E>().NameOf(static_cast<int64_t>(value));
}
// False when the name is no member of E.
template <class E>
bool TextToEnum(std::string_view name, E& value) {
  int ord = EnumInfo<E>().OrdinalOf(name);
  if (ord < 0) return false;
  value = static_cast<E>(ord);
  return true;
}
template <class E>
std::string SetToText(TSet<E> set) {
  return SetToText(EnumInfo<E>(), set.ToBits());
}
template <class E>
TSet<E> TextToSet(std::string_view text) {
  return TSet<E>::FromBits(TextToSet(EnumInfo<E>(), text));
}

namespace detail {
std::vector<std::string> SplitMemberNames(std::string_view list);

template <class E, size_t N>
constexpr bool IsOrdinalSequence(const std::array<E, N>& values) {
  for (size_t i = 0; i < N; ++i)
    if (static_cast<int64_t>(values[i]) != static_cast<int64_t>(i)) return false;
  return true;
}
}  // namespace detail

}  // namespace kv

// Builds the info of E from its member list; checks at compile time that the
// list is complete and in ordinal order from 0.
#define KV_ENUM_INFO_BODY_(E, ...)                                                     \
  {                                                                                    \
    static const ::kv::EnumTypeInfo& info = []() -> const ::kv::EnumTypeInfo& {        \
      using enum E;                                                                    \
      constexpr std::array values{__VA_ARGS__};                                        \
      static_assert(::kv::detail::IsOrdinalSequence(values),                           \
                    "members of " #E " must be listed in ordinal order from 0");       \
      return ::kv::RegisterEnumType(#E, ::kv::detail::SplitMemberNames(#__VA_ARGS__)); \
    }();                                                                               \
    return info;                                                                       \
  }

#define KV_ENUM_INFO(E, ...) inline const ::kv::EnumTypeInfo& EnumTypeInfoOf(E*) KV_ENUM_INFO_BODY_(E, __VA_ARGS__)

#define KV_DECLARE_ENUM_INFO(E) const ::kv::EnumTypeInfo& EnumTypeInfoOf(E*)

#define KV_DEFINE_ENUM_INFO(E, ...)                                                \
  const ::kv::EnumTypeInfo& EnumTypeInfoOf(E*) KV_ENUM_INFO_BODY_(E, __VA_ARGS__)  \
      [[maybe_unused]] static const ::kv::EnumTypeInfo& kvEnumInfoRegistered_##E = \
          EnumTypeInfoOf(static_cast<E*>(nullptr));
