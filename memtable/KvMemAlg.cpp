/*
 * Runs a byte-wise stream cipher over a deck of 256 cards and five index bytes, and builds and
 * checks the 40-byte protection block that tells whether a password fits. SetKey stores the key
 * and shuffles the deck through keyrand; each byte then calls Step and feeds its plain and cipher
 * forms back into the indexes. The state thus depends on what was handled since keying, so
 * decryption must start from a fresh key and take the bytes in their original order.
 */
#include "memtable/KvMemAlg.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/rtl/Exceptions.h"

namespace kv {

TSapphire::TSapphire() { hash_init(); }

TSapphire::~TSapphire() { Burn(); }

void TSapphire::Burn() {
  WipeBytes(cards_.data(), cards_.size());
  WipeString(key_);
  key_.clear();
  hash_init();
}

void TSapphire::hash_init() {
  rotor_ = 1;
  ratchet_ = 3;
  avalanche_ = 5;
  last_plain_ = 7;
  last_cipher_ = 11;
  for (int i = 0; i < 256; ++i) cards_[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
}

// Draws a number from 0 to limit by masking rsum and retrying while the result is too large; limit
// 200 gives mask 255. keypos and rsum carry over between calls, so the draws form one sequence.
// Needs a non-empty key and a limit of at least 1.
uint8_t TSapphire::keyrand(unsigned limit, size_t& keypos, uint8_t& rsum) {
  unsigned mask = 1;
  while (mask < limit) mask = mask * 2 + 1;
  const size_t k = key_.size();
  unsigned tries = 0;
  unsigned u;
  do {
    rsum = static_cast<uint8_t>(cards_[rsum] + static_cast<uint8_t>(key_[keypos]));
    if (++keypos >= k) {
      keypos = 0;
      rsum = static_cast<uint8_t>(rsum + k);  // a key and its repetition differ
    }
    u = mask & rsum;
    // From the twelfth try on, the modulo forces u below limit, which guarantees that the loop
    // ends.
    if (++tries > 11) u %= limit;
  } while (u > limit);
  return static_cast<uint8_t>(u);
}

void TSapphire::Reoriginate() {
  if (key_.empty()) {
    hash_init();
    return;
  }
  for (int i = 0; i < 256; ++i) cards_[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  size_t keypos = 0;
  uint8_t rsum = 0;
  // Each position swaps with one at or below it, so the deck stays a permutation.
  for (unsigned i = 255; i >= 1; --i) {
    const uint8_t j = keyrand(i, keypos, rsum);
    std::swap(cards_[i], cards_[j]);
  }
  rotor_ = cards_[1];
  ratchet_ = cards_[3];
  avalanche_ = cards_[5];
  last_plain_ = cards_[7];
  last_cipher_ = cards_[rsum];
  // The work values depended on the key.
  WipeBytes(&rsum, sizeof rsum);
  WipeBytes(&keypos, sizeof keypos);
}

void TSapphire::SetKey(std::string_view Key) {
  WipeString(key_);
  key_.assign(Key.data(), Key.size());
  Reoriginate();
}

// The four card moves pass one gap along, so the deck stays a permutation even when indexes
// coincide. Index sums wrap at 256 through the casts.
uint8_t TSapphire::Step() {
  ratchet_ = static_cast<uint8_t>(ratchet_ + cards_[rotor_]);
  ++rotor_;
  const uint8_t t = cards_[last_cipher_];
  cards_[last_cipher_] = cards_[ratchet_];
  cards_[ratchet_] = cards_[last_plain_];
  cards_[last_plain_] = cards_[rotor_];
  cards_[rotor_] = t;
  avalanche_ = static_cast<uint8_t>(avalanche_ + cards_[t]);
  return cards_[static_cast<uint8_t>(cards_[ratchet_] + cards_[rotor_])] ^
         cards_[cards_[static_cast<uint8_t>(cards_[last_plain_] + cards_[last_cipher_] + cards_[avalanche_])]];
}

uint8_t TSapphire::encrypt(uint8_t b) {
  const uint8_t c = b ^ Step();
  last_cipher_ = c;
  last_plain_ = b;
  return c;
}

// Here the input is the cipher byte, so the feedback roles swap and the state ends up equal to the
// one encrypt left.
uint8_t TSapphire::decrypt(uint8_t b) {
  const uint8_t p = b ^ Step();
  last_plain_ = p;
  last_cipher_ = b;
  return p;
}

void TSapphire::EncryptBuf(void* Buffer, size_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  for (size_t i = 0; i < Count; ++i) p[i] = encrypt(p[i]);
}

void TSapphire::DecryptBuf(void* Buffer, size_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  for (size_t i = 0; i < Count; ++i) p[i] = decrypt(p[i]);
}

void WipeBytes(void* p, size_t n) {
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

void WipeString(std::string& s) { WipeBytes(s.data(), s.size()); }

uint16_t Crc16Modbus(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::string GuidText(const std::array<uint8_t, 16>& g) {
  // The first three groups are little-endian numbers in memory.
  static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    const uint8_t b = g[static_cast<size_t>(order[i])];
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  text += '}';
  return text;
}

std::array<uint8_t, 16> NewRandomGuid() {
  std::array<uint8_t, 16> g{};
  size_t got = 0;
  while (got < g.size()) {
    const ssize_t n = ::getrandom(g.data() + got, g.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOSError(std::string("System random source failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4 (high nibble of the third group)
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // the standard variant
  return g;
}

TProtectionBlock MakeProtectionBlock(std::string_view GuidText38) {
  TProtectionBlock block{};
  const size_t n = std::min(GuidText38.size(), GuidTextSize);
  std::memcpy(block.data(), GuidText38.data(), n);
  const uint16_t crc = Crc16Modbus(block.data(), GuidTextSize);
  // Low byte first makes the CRC over all 40 bytes 0. With 0x1234, xor with 0x34 leaves 0x1200,
  // eight shifts give 0x0012, and xor with 0x12 gives 0.
  block[38] = static_cast<uint8_t>(crc & 0xFF);
  block[39] = static_cast<uint8_t>(crc >> 8);
  return block;
}

bool ProtectionBlockValid(const TProtectionBlock& Block) {
  return Crc16Modbus(Block.data(), Block.size()) == 0 && Block[0] == '{' && Block[37] == '}';
}

bool TryPassword(const TProtectionBlock& Block, std::string_view Password, TProtectionBlock& Clear) {
  TProtectionBlock copy = Block;
  {
    // The inner scope burns the cipher before the copy is judged. Bytes 38 and 39 are stored clear
    // and stay out of the decryption.
    TSapphire cipher;
    cipher.SetKey(Password);
    cipher.DecryptBuf(copy.data(), GuidTextSize);
  }
  const bool ok = ProtectionBlockValid(copy);
  if (ok) Clear = copy;
  WipeBytes(copy.data(), copy.size());
  return ok;
}

}  // namespace kv
