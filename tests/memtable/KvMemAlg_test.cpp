/*
 * Checks the Sapphire stream cipher against fixed answers, then the block that lets a password be
 * tested. The block holds 38 characters of GUID text followed by a two-byte CRC of that text. The
 * last test builds such a block, encrypts its text under a password and expects just that password
 * to bring the clear block back.
 */
#include "memtable/KvMemAlg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// The key is used as raw text, while plain and cipher are hex that kvtest::Hex turns into bytes.
struct Vector {
  std::string key;
  const char* plain;
  const char* cipher;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

const Vector Vectors[] = {
    {"", "00000000000000000000000000000000", "f9fcef08ef0b0ee3ebf5f7e0cced090c"},
    {"secret", "00000000000000000000000000000000", "021152dd1a663603d65e97591ef8661b"},
    {"secret", "48adf3ae53583e4dc3d5df4b40", "4aee8db000b028e75cd87f667a"},
    {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "6b68d13f289be7541c1484b8d60631620a6bcff2525e67ced8c7060d18d69b91"},
    {Repeat('a', 255), "616263", "62b46f"},
};

TEST(Sapphire, KnownAnswersBothWaysBytewiseAndBuffered) {
  for (const Vector& v : Vectors) {
    SCOPED_TRACE(v.key.substr(0, 40));
    const kvtest::Bytes plain = kvtest::Hex(v.plain), cipher = kvtest::Hex(v.cipher);

    TSapphire enc;
    enc.SetKey(v.key);
    // EncryptBuf works in place, so it gets a copy and plain stays intact for the comparison after
    // decryption.
    kvtest::Bytes buf = plain;
    enc.EncryptBuf(buf.data(), buf.size());
    EXPECT_EQ(kvtest::ToHex(buf), kvtest::ToHex(cipher));

    TSapphire dec;
    dec.SetKey(v.key);
    kvtest::Bytes back;
    // Decrypting byte by byte what was encrypted as one buffer shows that the cipher state carries
    // over between calls in the same way.
    for (uint8_t b : cipher) back.push_back(dec.decrypt(b));
    EXPECT_EQ(kvtest::ToHex(back), kvtest::ToHex(plain));
  }
}

TEST(Sapphire, RekeyingAndBurnStartAfresh) {
  TSapphire c;
  c.SetKey("secret");
  // These 50 bytes move the cipher state on. If SetKey did not reset it, the next 16 bytes would
  // differ from the known answer for a fresh "secret" key.
  kvtest::Bytes junk(50, 7);
  c.EncryptBuf(junk.data(), junk.size());
  c.SetKey("secret");  // keying again restarts the stream
  kvtest::Bytes buf(16, 0);
  c.EncryptBuf(buf.data(), buf.size());
  EXPECT_EQ(kvtest::ToHex(buf), kvtest::ToHex(kvtest::Hex("021152dd1a663603d65e97591ef8661b")));

  c.Burn();  // back to the unkeyed state
  kvtest::Bytes zero(16, 0);
  c.EncryptBuf(zero.data(), zero.size());
  EXPECT_EQ(kvtest::ToHex(zero), kvtest::ToHex(kvtest::Hex("f9fcef08ef0b0ee3ebf5f7e0cced090c")));
}

TEST(ProtectionBlock, CrcGuidTextAndPasswordCheck) {
  EXPECT_EQ(Crc16Modbus("123456789", 9), 0x4B37);  // the CRC's check value

  // The first three groups are stored low byte first: E0 04 25 3F prints as 3F2504E0 and 89 4F as
  // 4F89. The last eight bytes print in stored order.
  const std::array<uint8_t, 16> g = {0xE0, 0x04, 0x25, 0x3F, 0x89, 0x4F, 0xD3, 0x11,
                                     0x9A, 0x0C, 0x03, 0x05, 0xE8, 0x2C, 0x33, 0x01};
  const std::string text = GuidText(g);
  EXPECT_EQ(text, "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}");
  const std::string random = GuidText(NewRandomGuid());
  ASSERT_EQ(random.size(), 38u);
  EXPECT_EQ(random[15], '4');  // version 4
  EXPECT_NE(random, GuidText(NewRandomGuid()));

  TProtectionBlock clear = MakeProtectionBlock(text);
  ASSERT_TRUE(ProtectionBlockValid(clear));
  // The CRC is stored low byte first, so a value of 0x4B37 would lie as 37 at index 38 and 4B at
  // index 39.
  const uint16_t crc = Crc16Modbus(text.data(), 38);
  EXPECT_EQ(clear[38], crc & 0xFF);
  EXPECT_EQ(clear[39], crc >> 8);

  TProtectionBlock stored = clear;
  TSapphire c;
  c.SetKey("pw");
  // Only the text is encrypted. The CRC bytes still belong to the clear text, so they match again
  // once the right password has decrypted the first 38 bytes.
  c.EncryptBuf(stored.data(), 38);
  EXPECT_FALSE(ProtectionBlockValid(stored));

  TProtectionBlock out{};
  EXPECT_FALSE(TryPassword(stored, "PW", out));
  EXPECT_FALSE(TryPassword(stored, "", out));
  EXPECT_EQ(out, TProtectionBlock{});  // untouched on failure
  EXPECT_TRUE(TryPassword(stored, "pw", out));
  EXPECT_EQ(out, clear);

  clear[37] = '{';  // the brace check matters even with a matching CRC
  const uint16_t crc2 = Crc16Modbus(clear.data(), 38);
  clear[38] = static_cast<uint8_t>(crc2 & 0xFF);
  clear[39] = static_cast<uint8_t>(crc2 >> 8);
  EXPECT_FALSE(ProtectionBlockValid(clear));
}

}  // namespace
