/*
 * Checks the conversion between Extended and its ten-byte form: eight little-endian mantissa
 * bytes, then two bytes holding the sign bit and a 15-bit exponent biased by 16383. Fixed patterns
 * pin the format and its special values, random doubles must survive the trip unchanged, and on
 * x86 the bytes are compared with the host's own long double.
 */
#include "platform/rtl/Extended.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// The codec gets a bare pointer and no length, so the buffer must hold the full ten bytes.
std::string Encode(Extended v) {
  uint8_t b[10];
  ExtendedToBytes(v, b);
  return kvtest::ToHex(b, 10);
}

// The text must spell out ten bytes, since the decoder cannot tell where a shorter buffer ends.
Extended Decode(std::string_view hex) {
  const kvtest::Bytes b = kvtest::Hex(hex);
  return BytesToExtended(b.data());
}

}  // namespace

TEST(Extended, GoldenBytes) {
  struct Case {
    Extended value;
    const char* hex;
  };
  // For -2.5 = -1.25 * 2^1 the exponent is 16383 + 1 = 0x4000; the sign bit makes it 0xC000,
  // stored as 00 C0. The mantissa keeps its leading 1 as a real bit, so 1.25 becomes A0 in the top
  // byte.
  const Case cases[] = {
      {1.0L, "00 00 00 00 00 00 00 80 FF 3F"},
      {-2.5L, "00 00 00 00 00 00 00 A0 00 C0"},
      {0.0L, "00 00 00 00 00 00 00 00 00 00"},
      {-0.0L, "00 00 00 00 00 00 00 00 00 80"},
      {0.5L, "00 00 00 00 00 00 00 80 FE 3F"},
      {3.0L, "00 00 00 00 00 00 00 C0 00 40"},
      {std::numeric_limits<Extended>::infinity(), "00 00 00 00 00 00 00 80 FF 7F"},
      {-std::numeric_limits<Extended>::infinity(), "00 00 00 00 00 00 00 80 FF FF"},
      // The largest double and the smallest denormal double.
      {DBL_MAX, "00 F8 FF FF FF FF FF FF FE 43"},
      {std::numeric_limits<double>::denorm_min(), "00 00 00 00 00 00 00 80 CD 3B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Encode(c.value), c.hex);
    const Extended back = Decode(c.hex);
    EXPECT_EQ(back, c.value);
    // Equality cannot tell -0.0 from 0.0, so the sign is compared on its own.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
  }
}

TEST(Extended, NaNIsQuietAndReadsBackAsNaN) {
  EXPECT_EQ(Encode(std::numeric_limits<Extended>::quiet_NaN()), "00 00 00 00 00 00 00 C0 FF 7F");
  EXPECT_TRUE(std::isnan(Decode("00 00 00 00 00 00 00 C0 FF 7F")));
  // With the exponent all ones, any bit below the integer bit makes a NaN; with none set the value
  // is an infinity, even when the integer bit is missing.
  EXPECT_TRUE(std::isnan(Decode("01 00 00 00 00 00 00 80 FF FF")));  // signalling pattern
  EXPECT_TRUE(std::isinf(Decode("00 00 00 00 00 00 00 00 FF 7F")));  // pseudo-infinity
}

TEST(Extended, DenormalsOfTheTenByteFormat) {
  // Exponent field 0: mantissa * 2^-16445.
  const Extended smallest = Decode("01 00 00 00 00 00 00 00 00 00");
  EXPECT_GT(smallest, 0.0L);
  // The lowest mantissa bit lies 63 places below the smallest normal exponent: -16382 - 63 =
  // -16445.
  EXPECT_EQ(smallest, std::ldexp(1.0L, -16445));
  EXPECT_EQ(Encode(smallest), "01 00 00 00 00 00 00 00 00 00");
  const Extended largestDenormal = Decode("FF FF FF FF FF FF FF 7F 00 80");
  EXPECT_LT(largestDenormal, 0.0L);
  EXPECT_EQ(Encode(largestDenormal), "FF FF FF FF FF FF FF 7F 00 80");
  // The smallest normal.
  EXPECT_EQ(Encode(std::ldexp(1.0L, -16382)), "00 00 00 00 00 00 00 80 01 00");
}

TEST(Extended, EveryDoubleRoundTrips) {
  // The fixed seed makes a failure repeatable. Random bit patterns, unlike random values, reach
  // very large, very small and denormal doubles alike.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 50000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN is not equal to itself and would fail the comparison below.
    if (std::isnan(d)) continue;
    uint8_t b[10];
    ExtendedToBytes(d, b);
    const Extended back = BytesToExtended(b);
    ASSERT_EQ(static_cast<double>(back), d) << bits;
    ASSERT_EQ(std::signbit(back), std::signbit(d));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// On x86 the host's long double is the wire format: the codec must agree with
// its memory layout bit for bit.
TEST(Extended, MatchesTheNativeLayoutOnX86) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 50000; ++i) {
    // A long double takes more room than its ten value bytes, and the copy below reads all of it,
    // so the padding is zeroed first.
    uint8_t native[16] = {};
    const uint64_t mantissa = rng();
    // The remainder stops at 0x7FFE; 0x7FFF would produce infinities and NaNs.
    const uint16_t exponent = static_cast<uint16_t>(rng() % 0x7FFF);  // finite values
    const uint16_t sign = (rng() & 1) ? 0x8000 : 0;
    // Normal values carry the integer bit; exponent 0 holds denormals without it.
    const uint64_t m = exponent == 0 ? (mantissa >> 1) : (mantissa | 0x8000000000000000ull);
    std::memcpy(native, &m, 8);
    const uint16_t se = static_cast<uint16_t>(sign | exponent);
    std::memcpy(native + 8, &se, 2);
    long double value;
    std::memcpy(&value, native, sizeof value);

    uint8_t ours[10];
    ExtendedToBytes(value, ours);
    ASSERT_EQ(kvtest::ToHex(ours, 10), kvtest::ToHex(native, 10));
    const Extended back = BytesToExtended(native);
    ASSERT_EQ(back, value);
    ASSERT_EQ(std::signbit(back), std::signbit(value));
  }
  // The extremes.
  EXPECT_EQ(Encode(LDBL_MAX), "FF FF FF FF FF FF FF FF FE 7F");
  EXPECT_EQ(Decode("FF FF FF FF FF FF FF FF FE 7F"), LDBL_MAX);
  EXPECT_EQ(Encode(LDBL_MIN), "00 00 00 00 00 00 00 80 01 00");
}
#endif
