/*
 * Keeps one process-wide table of enumeration types and converts between ordinals, member names
 * and set bit masks. Registration and lookup by type name share one mutex; the conversions read
 * only the EnumTypeInfo they are given and take no lock. Entries are appended and not changed here
 * afterwards, so a reference can be used once the lock is released.
 */
#include "platform/classes/TypeInfo.h"

#include <deque>
#include <mutex>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

namespace {

struct EnumRegistry {
  std::mutex lock;
  std::deque<EnumTypeInfo> types;  // a deque keeps the references stable
};

// Built on the first call, so registrations run by static initialisers work whatever order the
// source files initialise in.
EnumRegistry& EnumTypes() {
  static EnumRegistry r;
  return r;
}

}  // namespace

std::string EnumTypeInfo::NameOf(int64_t ordinal) const {
  if (ordinal < 0 || ordinal >= Count()) return {};
  return Names[static_cast<size_t>(ordinal)];
}

int EnumTypeInfo::OrdinalOf(std::string_view name) const {
  for (size_t i = 0; i < Names.size(); ++i)
    if (SameText(Names[i], name)) return static_cast<int>(i);
  return -1;
}

const EnumTypeInfo& RegisterEnumType(std::string name, std::vector<std::string> names) {
  auto& r = EnumTypes();
  std::lock_guard guard(r.lock);
  r.types.push_back(EnumTypeInfo{std::move(name), std::move(names)});
  return r.types.back();
}

const EnumTypeInfo* FindEnumType(std::string_view name) {
  auto& r = EnumTypes();
  std::lock_guard guard(r.lock);
  for (auto& t : r.types)
    if (SameText(t.Name, name)) return &t;
  return nullptr;
}

std::string SetToText(const EnumTypeInfo& info, uint64_t bits) {
  std::string s = "[";
  // Bits without a member are dropped silently: with three members, bits 0b1010 write only member
  // 1.
  for (int i = 0; i < info.Count() && i < 64; ++i) {
    if (!(bits & (uint64_t{1} << i))) continue;
    if (s.size() > 1) s += ", ";
    s += info.Names[static_cast<size_t>(i)];
  }
  return s + "]";
}

uint64_t TextToSet(const EnumTypeInfo& info, std::string_view text) {
  text = TrimView(text);
  if (!text.empty() && text.front() == '[') {
    text.remove_prefix(1);
    if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  }
  uint64_t bits = 0;
  // Blank text gives the empty set and a trailing comma is accepted, but "a,,b" raises because the
  // empty name matches no member.
  while (!TrimView(text).empty()) {
    size_t comma = text.find(',');
    std::string_view name = TrimView(text.substr(0, comma));
    int ord = info.OrdinalOf(name);
    if (ord < 0 || ord > 63)
      throw EConvertError(Format("Invalid property element: %.*s", static_cast<int>(name.size()), name.data()));
    bits |= uint64_t{1} << ord;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return bits;
}

namespace detail {
std::vector<std::string> SplitMemberNames(std::string_view list) {
  std::vector<std::string> names;
  while (true) {
    size_t comma = list.find(',');
    names.emplace_back(TrimView(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}
}  // namespace detail

}  // namespace kv
