// The Blowfish block cipher with its block modes (ECB, CBC, 64-bit CFB and
// OFB), the pad rule that makes every plaintext whole blocks, and the text
// form of ciphertext. The server side produces the ciphertext we decrypt, so
// block byte order, key schedule, pad rule and text alphabet are all fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/SysUtils.h"

namespace qx {

// A key or initialisation vector was refused, or an operation needs one that
// has not been given.
class EKeyError : public Exception {
 public:
  using Exception::Exception;
};

// Ciphertext that cannot be decrypted (too short, not whole blocks).
class EInputError : public Exception {
 public:
  using Exception::Exception;
};

// The bare cipher: the keyed P-array and S-boxes and the block transforms.
// Blocks are 8 bytes; the left half is the big-endian word of bytes 0-3, the
// right half that of bytes 4-7. Nothing here allocates or throws.
class TBlowCore {
 public:
  std::uint32_t P[18] = {};
  std::uint32_t S0[256] = {};
  std::uint32_t S1[256] = {};
  std::uint32_t S2[256] = {};
  std::uint32_t S3[256] = {};
  // The block the last single-block operation of TBlowfish transformed;
  // cleared by a rekey.
  std::uint8_t* Block = nullptr;

  // Loads the initial tables and runs the key schedule over `length` key
  // bytes (1 to 56; the caller checks).
  void ExpandKey(const std::uint8_t* key, std::size_t length);

  // The 16-round transforms on one pair of halves, in place.
  void Encipher(std::uint32_t& left, std::uint32_t& right) const;
  void Decipher(std::uint32_t& left, std::uint32_t& right) const;

  // One 8-byte block in place, in the byte order above.
  void EncipherBlock(std::uint8_t* block) const;
  void DecipherBlock(std::uint8_t* block) const;

  // `count` consecutive independent blocks in place (ECB); several blocks
  // are kept in flight at once.
  void EncipherBlocks(std::uint8_t* data, std::size_t count) const;
  void DecipherBlocks(std::uint8_t* data, std::size_t count) const;
};

// Blowfish over byte strings. One object serves one thread at a time: it
// carries the chain register of CBC, CFB and OFB from block to block and
// from one call to the next.
//
// Order of use: SetCipherMode / SetRawData / SetIV at any time, SetKey, then
// any number of EncryptString / DecryptString calls.
class TBlowfish {
 public:
  static constexpr std::uint8_t cmECB = 0;
  static constexpr std::uint8_t cmCBC = 1;
  static constexpr std::uint8_t cmCFB = 2;  // 64-bit feedback
  static constexpr std::uint8_t cmOFB = 3;  // 64-bit feedback

  TBlowfish();
  virtual ~TBlowfish();
  TBlowfish(const TBlowfish&) = delete;
  TBlowfish& operator=(const TBlowfish&) = delete;

  // Any value is stored; values other than 0-3 leave blocks unchanged and,
  // like 1-3, need an initialisation vector.
  void SetCipherMode(std::uint8_t mode) { cipherMode_ = mode; }
  std::uint8_t CipherMode() const { return cipherMode_; }

  // true: ciphertext in and out is raw bytes; false (default): text form.
  void SetRawData(bool value) { rawData_ = value; }
  bool RawData() const { return rawData_; }

  // Accepts 1 to 56 bytes taken as they are and rekeys from the initial
  // tables. Otherwise raises EKeyError "Blowfish: Key must be between 1 and
  // 56 bytes" and the previous key, if any, stays. The chain register and
  // IVSet are not touched.
  void SetKey(std::string_view key);
  bool KeySet() const { return keySet_; }

  // Loads the chain register with exactly 8 bytes and sets IVSet; other
  // lengths raise EKeyError "Blowfish: IV must be 8 bytes".
  void SetIV(std::string_view iv);
  bool IVSet() const { return ivSet_; }
  // The chain register as it stands (all zeros until SetIV).
  ByteString ChainBlock() const;

  // Pads Input with 1 to 8 bytes of the pad count, encrypts the blocks in
  // the current mode and returns them raw or in text form.
  // Raises EKeyError "Blowfish: Key not set" / "Blowfish: IV not set" and
  // then leaves Output as it was. An empty Input gives an empty Output.
  // Input and Output may be the same string.
  void EncryptString(const ByteString& Input, ByteString& Output);

  // Decodes (text form), decrypts in the current mode and drops the pad:
  // as many bytes as the last byte says when it is 1 to 8, else one byte.
  // Raises the key errors of EncryptString (Output untouched), and with
  // Output left empty: EConvertError for a character outside the text
  // alphabet, EInputError "Blowfish: Input not valid - too short" below 8
  // bytes, EInputError "Blowfish: Input not valid - length not a multiple
  // of 8" otherwise when not whole blocks. No error moves the chain
  // register. Input and Output may be the same string.
  void DecryptString(const ByteString& Input, ByteString& Output);

  // The text form: Base64 bit order over the alphabet
  // "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
  // never padded (n bytes give 4*(n/3) + 0, 2 or 3 characters).
  static ByteString EncodeText(std::string_view data);
  // The reverse; a lone trailing character gives nothing. Any character
  // outside the alphabet raises EConvertError "Blowfish: Error converting
  // from Base64 - invalid character".
  static ByteString DecodeText(std::string_view text);

 private:
  void CheckReady() const;
  void EncryptBlock(std::uint8_t* block);
  void DecryptBlock(std::uint8_t* block);
  void EncryptBlocks(std::uint8_t* data, std::size_t count);
  void DecryptBlocks(std::uint8_t* data, std::size_t count);

  std::unique_ptr<TBlowCore> Core;
  bool keySet_ = false;
  bool ivSet_ = false;
  std::uint8_t chainBlock_[8] = {};
  std::uint8_t workBlock_[8] = {};
  std::uint8_t cipherMode_ = cmECB;
  bool rawData_ = false;
};

}  // namespace qx
