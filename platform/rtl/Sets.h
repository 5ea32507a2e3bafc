#pragma once
// Sets of enumeration members, as the platform had them: a bit per member,
// members with ordinals 0..63. Works with plain enums and enum classes.
//   TSet<TRequestOption> opts{doCompress, doBlockOnRequest};
//   if (opts.Contains(doCompress)) ...
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>

namespace kv {

template <class E>
class TSet {
  static_assert(std::is_enum_v<E>, "TSet holds members of an enumeration");

public:
  using Element = E;

  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> members) {
    for (E e : members) bits_ |= Bit(e);
  }

  static constexpr TSet FromBits(uint64_t bits) {
    TSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr uint64_t ToBits() const { return bits_; }

  constexpr TSet& Include(E e) {
    bits_ |= Bit(e);
    return *this;
  }
  constexpr TSet& Exclude(E e) {
    bits_ &= ~Bit(e);
    return *this;
  }
  constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr int Count() const { return __builtin_popcountll(bits_); }

  friend constexpr TSet operator+(TSet a, TSet b) { return FromBits(a.bits_ | b.bits_); }
  friend constexpr TSet operator-(TSet a, TSet b) { return FromBits(a.bits_ & ~b.bits_); }
  friend constexpr TSet operator*(TSet a, TSet b) { return FromBits(a.bits_ & b.bits_); }
  friend constexpr TSet operator+(TSet a, E e) { return a.Include(e); }
  friend constexpr TSet operator-(TSet a, E e) { return a.Exclude(e); }
  constexpr TSet& operator+=(TSet b) { return *this = *this + b; }
  constexpr TSet& operator-=(TSet b) { return *this = *this - b; }
  constexpr TSet& operator*=(TSet b) { return *this = *this * b; }
  constexpr TSet& operator+=(E e) { return Include(e); }
  constexpr TSet& operator-=(E e) { return Exclude(e); }
  friend constexpr bool operator==(TSet a, TSet b) { return a.bits_ == b.bits_; }
  // a <= b: every member of a is in b.
  friend constexpr bool operator<=(TSet a, TSet b) { return (a.bits_ & ~b.bits_) == 0; }

  // The bit of one member; a member outside 0..63 is a programming error.
  static constexpr uint64_t Bit(E e) {
    using U = std::underlying_type_t<E>;
    auto v = static_cast<U>(e);
    if constexpr (std::is_signed_v<U>) {
      if (v < 0) throw std::out_of_range("set member out of range");
    }
    if (static_cast<uint64_t>(v) > 63) throw std::out_of_range("set member out of range");
    return uint64_t{1} << static_cast<unsigned>(v);
  }

private:
  uint64_t bits_ = 0;
};

}  // namespace kv
