// One-shot Blowfish on byte strings: ECB, raw bytes, a fresh cipher object
// per call, so calls on different threads share nothing.
#pragma once

#include "crypt/BlowFish.h"

namespace qx {

// Encrypts (Encrypt = true) or decrypts Text under Key.
// - An empty Text gives an empty Output, whatever the key.
// - An empty Key gives Output = Text, with no cipher involved.
// - Encryption pads with 1 to 8 bytes: Output has 8 * (n / 8 + 1) bytes.
// - Decryption removes the pad as TBlowfish::DecryptString does.
// Raises EKeyError "Blowfish: Key must be between 1 and 56 bytes" for a key
// over 56 bytes, then (decrypting) Exception "Invalid decryption length"
// when Text is not whole 8-byte blocks; both leave Output untouched.
// Output may be the very string that holds Text (or Key).
void BlowfishCryptString(const ByteString& Text, ByteString& Output, const ByteString& Key,
                         bool Encrypt);

// BlowfishCryptString with Encrypt = false.
void BlowfishDecryptString(const ByteString& Text, ByteString& Output, const ByteString& Key);

}  // namespace qx
