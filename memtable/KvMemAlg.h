#pragma once
// The stream cipher that protects saved tables (Sapphire II), byte for byte
// as published, and the small helpers of the image's protection block.
//
// A cipher object holds key material: give every save or load its own
// object, keyed right before use; destruction burns the state and the key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Object.h"

namespace kv {

class TSapphire : public TObject {
public:
  // The state of a cipher keyed with an empty key.
  TSapphire();
  ~TSapphire() override;
  TSapphire(const TSapphire&) = delete;
  TSapphire& operator=(const TSapphire&) = delete;
  std::string ClassName() const override { return "TSapphire"; }

  // Zeroes the cards and every character of the key, empties the key, then
  // returns to the unkeyed state.
  void Burn();
  // The unkeyed state: rotor 1, ratchet 3, avalanche 5, last_plain 7,
  // last_cipher 11, the cards in reverse order.
  void hash_init();
  // Keys the cards from the stored key; an empty key gives hash_init.
  void Reoriginate();
  // Stores a copy of the key text and calls Reoriginate.
  void SetKey(std::string_view Key);

  uint8_t encrypt(uint8_t b);
  uint8_t decrypt(uint8_t b);
  void EncryptBuf(void* Buffer, size_t Count);
  void DecryptBuf(void* Buffer, size_t Count);

private:
  uint8_t keyrand(unsigned limit, size_t& keypos, uint8_t& rsum);
  // Shuffles the cards for one step and returns the key-stream byte.
  uint8_t Step();

  std::array<uint8_t, 256> cards_{};
  uint8_t rotor_ = 0, ratchet_ = 0, avalanche_ = 0, last_plain_ = 0, last_cipher_ = 0;
  std::string key_;
};

// Overwrites memory that held key material; the compiler may not drop it.
void WipeBytes(void* p, size_t n);
void WipeString(std::string& s);

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final xor).
uint16_t Crc16Modbus(const void* data, size_t size);

// The protection block of a protected table image: 38 characters of GUID
// text (enciphered on disk) and their CRC, low byte first (always clear).
inline constexpr size_t ProtectionBlockSize = 40;
inline constexpr size_t GuidTextSize = 38;
using TProtectionBlock = std::array<uint8_t, ProtectionBlockSize>;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of 16 GUID bytes in the platform's
// memory order (first group a little-endian 32-bit, the next two 16-bit).
std::string GuidText(const std::array<uint8_t, 16>& Guid);
// 16 bytes of a new random (version 4) GUID from the system's random source.
std::array<uint8_t, 16> NewRandomGuid();

// A clear block holding the GUID text and its CRC.
TProtectionBlock MakeProtectionBlock(std::string_view GuidText38);
// A clear block is valid when the CRC over all 40 bytes is 0, byte 0 is "{"
// and byte 37 is "}".
bool ProtectionBlockValid(const TProtectionBlock& Block);
// Deciphers a copy of bytes 0 to 37 of Block with Password (a cipher of its
// own, burnt afterwards); true when the copy is a valid clear block, which
// then goes to Clear. Clear is left alone (and the copy wiped) otherwise.
bool TryPassword(const TProtectionBlock& Block, std::string_view Password, TProtectionBlock& Clear);

}  // namespace kv
