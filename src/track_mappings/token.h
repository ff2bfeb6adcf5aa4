#pragma once
// The mapping store's token codec: compact JSON -> Fernet token (version 0x80, AES-128-CBC
// + HMAC-SHA256) -> URL-safe Base64 without padding -> standard Base64 with padding.
// Any Fernet implementation with the same key reads and writes it.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace stemcard {

// 32 bytes: 0..15 sign (HMAC-SHA256), 16..31 encrypt (AES-128), as Fernet defines.
struct StoreKey {
  std::array<unsigned char, 32> bytes{};
};

// PBKDF2-HMAC-SHA256, 100,000 iterations. Costly: use store_key().
StoreKey derive_store_key(std::string_view password, std::string_view salt);

// The store's key: password and salt from the environment variables
// STEMCARD_STORE_PASSWORD / STEMCARD_STORE_SALT when set and not empty, else the build
// settings. Derived once per process (again only if those inputs change) and kept in
// memory. The key material never goes into a log line or a reply.
const StoreKey& store_key();

// A failed check of decrypt_token or of a Base64 decode; what() is the message.
struct TokenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The outer text of a new token over `plain`, under the store's key; never fails.
std::string encrypt_token(std::string_view plain);
std::string encrypt_token(std::string_view plain, const StoreKey& key);
// Deterministic form (given vector and time) for known-answer tests.
std::string encrypt_token_with(std::string_view plain, const StoreKey& key, const std::array<unsigned char, 16>& iv,
                               std::uint64_t unix_seconds);

// The plain text of an outer token text (trimmed first), or TokenError naming the first
// failed check: "Outer base64 decode failed: …", "Fernet token is not UTF-8: …",
// "Inner base64url decode failed: …", "Fernet token too short: N bytes",
// "Unknown Fernet version: 0xNN", "HMAC verification failed — wrong key or corrupted data",
// "Decryption failed (bad padding?): UnpadError", "Decrypted bytes are not valid UTF-8: …".
// The time field is not checked (tokens never expire).
std::string decrypt_token(std::string_view text);
std::string decrypt_token(std::string_view text, const StoreKey& key);

// ---- Codec pieces, shared with tests ----

std::string base64_encode(std::string_view bytes, bool url_safe, bool pad);
// Strict decode: no white space, canonical padding when `padded` (none allowed otherwise),
// zero unused bits. Throws TokenError with the fault ("Invalid symbol 32, offset 4.").
std::string base64_decode(std::string_view text, bool url_safe, bool padded);
// Empty when valid UTF-8, else "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_error(std::string_view bytes);

}  // namespace stemcard
