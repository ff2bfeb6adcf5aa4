/*
 * Turns the store's plain text into a double-Base64 Fernet token and back. Encryption pads the
 * text, runs AES-128-CBC under the second half of the key, prepends version, time and vector,
 * appends an HMAC-SHA256 over all of that made with the first half, then encodes URL-safe without
 * padding and again standard with padding. Decryption undoes each layer in reverse and checks each
 * one before the next. Any failed check throws TokenError, while a failing OpenSSL call panics.
 * The key comes from store_key(), which derives it once and guards the cache with a mutex.
 */
#include "track_mappings/token.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "build_config.h"
#include "util/panic.h"
#include "util/text.h"

namespace stemcard {
namespace {

// PBKDF2 round count; changing it changes the derived key, so existing store files would no longer
// verify.
constexpr int kIterations = 100'000;
constexpr unsigned char kVersion = 0x80;
// 25 bytes: the offset of the ciphertext, and with the 16-byte minimum block and kMac it sets the
// 73-byte smallest token.
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time, vector
constexpr std::size_t kMac = 32;

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps one symbol to 0..63 in the chosen alphabet, or -1 for anything else, including '=' and the
// other alphabet's two symbols.
int symbol_value(unsigned char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url_safe) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

// An empty variable counts as unset, so the build fallback is used.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

// Keys with the first 16 bytes only, the signing half of StoreKey; callers pass key.bytes.data().
std::array<unsigned char, 32> hmac_sha256(const unsigned char* key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) ||
      len != out.size())
    panic("HMAC-SHA256 failed");
  return out;
}

// AES-128-CBC without the library's padding: callers pad and check padding themselves.
std::string aes_cbc(bool encrypt, const unsigned char* key, const unsigned char* iv, std::string_view in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) panic("cipher context allocation failed");
  // Sixteen spare bytes leave room for a final block; with padding off the output is never longer
  // than the input.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) panic("AES-128-CBC failed");
  // With padding disabled, an input that is not a multiple of 16 makes the final step fail and
  // panic, which is why decrypt_token checks the length first.
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Token texts are ASCII: skip the Unicode walk when neither end is white space.
std::string_view trim_token(std::string_view s) {
  // Plain means a printable ASCII byte other than space, so a token with no surrounding white
  // space is returned untouched.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return text::trim(s);
}

}  // namespace

// Fills all 32 key bytes in one PBKDF2-HMAC-SHA256 run; the same password and salt always give the
// same key.
StoreKey derive_store_key(std::string_view password, std::string_view salt) {
  StoreKey k;
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), kIterations,
                        EVP_sha256(), static_cast<int>(k.bytes.size()), k.bytes.data()) != 1)
    panic("PBKDF2 failed");
  return k;
}

const StoreKey& store_key() {
  struct Cache {
    std::string password, salt;
    StoreKey key;
  };
  static std::mutex mutex;
  static std::optional<Cache> cache;
  // The environment is read on every call, and only a change in password or salt forces a new
  // derivation.
  std::string password = env_or("STEMCARD_STORE_PASSWORD", build::kStorePassword);
  std::string salt = env_or("STEMCARD_STORE_SALT", build::kStoreSalt);
  std::lock_guard lock(mutex);
  // Re-derives under the mutex, so concurrent first calls derive once.
  if (!cache || cache->password != password || cache->salt != salt) {
    // A key handed out earlier stays valid only until the inputs change, which happens
    // in tests alone; keep the old one alive rather than freeing it under a caller.
    static std::vector<std::unique_ptr<Cache>> retired;
    if (cache) retired.push_back(std::make_unique<Cache>(std::move(*cache)));
    cache = Cache{password, salt, derive_store_key(password, salt)};
  }
  return cache->key;
}

// Each 3 bytes become 4 symbols; a tail of 1 byte gives 2 symbols and a tail of 2 bytes gives 3,
// with "==" or "=" only when pad is set.
std::string base64_encode(std::string_view bytes, bool url_safe, bool pad) {
  const char* alphabet = url_safe ? kUrl : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Checks the shape before any symbol: with padding the length must be a multiple of 4, and at most
// two trailing '=' are stripped to find data_len.
std::string base64_decode(std::string_view text, bool url_safe, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) throw TokenError("Invalid input length.");
    // At most two '=' and only at the very end.
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  // For example "QUJDR" with no padding leaves 5 % 4 == 1, a lone symbol worth 6 bits, so it is
  // rejected.
  if (data_len % 4 == 1) {
    // One symbol alone cannot carry a byte.
    throw TokenError(padded ? "Invalid padding" : "Invalid input length.");
  }
  // The '=' count must fill exactly one group: "QQ==" has data_len 2 and needs (4 - 2) % 4 == 2
  // signs, so "QQ=A" or "QUI==" fail.
  if (padded && text.size() - data_len != (4 - data_len % 4) % 4) throw TokenError("Invalid padding");

  // The store's file is a few hundred kilobytes: decode through a table into a sized buffer.
  static const auto tables = [] {
    std::array<std::array<signed char, 256>, 2> t{};
    for (int u = 0; u < 2; ++u)
      for (int c = 0; c < 256; ++c) t[u][c] = static_cast<signed char>(symbol_value(static_cast<unsigned char>(c), u == 1));
    return t;
  }();
  const auto& table = tables[url_safe ? 1 : 0];
  auto bad_symbol = [&](std::size_t i) {
    return TokenError(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
  };
  // Exact output size: whole groups give 3 bytes each, and a tail of 2 or 3 symbols gives 1 or 2
  // bytes, so data_len 6 gives 3 + 1 = 4.
  std::string out(data_len / 4 * 3 + (data_len % 4 ? data_len % 4 - 1 : 0), '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // OR-ing the four values is negative only if one is -1; the inner loop then finds the first
    // bad offset for the message.
    if ((a | b | c | d) < 0) {
      for (std::size_t k = i; k < i + 4; ++k)
        if (table[in[k]] < 0) throw bad_symbol(k);
    }
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                      (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  // Symbols beyond the last full group, 0, 2 or 3 of them, since 1 was rejected above.
  std::size_t rest = data_len - i;
  if (rest > 0) {
    std::uint32_t v = 0;
    for (std::size_t k = i; k < data_len; ++k) {
      int x = table[in[k]];
      if (x < 0) throw bad_symbol(k);
      v = (v << 6) | static_cast<std::uint32_t>(x);
    }
    // rest 2: 12 bits -> 1 byte + 4 unused bits; rest 3: 18 bits -> 2 bytes + 2 unused bits.
    int unused = rest == 2 ? 4 : 2;
    // Nonzero leftover bits mean a non-canonical last symbol, for example "QR" instead of "QQ" for
    // one byte, and are rejected.
    if ((v & ((1u << unused) - 1)) != 0)
      throw TokenError(fmt::format("Invalid last symbol {}, offset {}.",
                                   static_cast<unsigned>(static_cast<unsigned char>(text[data_len - 1])), data_len - 1));
    v >>= unused;
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  return out;
}

// Walks the bytes and reports only the first fault, indexing it at the sequence's lead byte.
std::string utf8_error(std::string_view s) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return (u(k) & 0xC0) == 0x80; };
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b0 = u(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes C0, C1 and F5..FF, and stray continuation bytes 80..BF, get width 0 and are
    // reported as one invalid byte.
    int width = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 0;
    auto invalid = [&](int len) { return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i); };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    unsigned char b1 = u(i + 1);
    // Narrowing the second byte's range rejects overlong forms after E0 and F0, surrogates after
    // ED and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    // The reported length counts the bytes accepted before the faulty one: a bad second byte gives
    // 1, a bad third 2, a bad fourth 3.
    if (b1 < lo || b1 > hi) return invalid(1);
    if (width >= 3) {
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return invalid(2);
    }
    if (width == 4) {
      if (i + 3 >= n) return incomplete();
      if (!cont(i + 3)) return invalid(3);
    }
    i += static_cast<std::size_t>(width);
  }
  return {};
}

std::string encrypt_token_with(std::string_view plain, const StoreKey& key, const std::array<unsigned char, 16>& iv,
                               std::uint64_t unix_seconds) {
  std::string padded(plain);
  // PKCS#7 padding: a 5-byte text gets 11 bytes of value 11, and a 16-byte text gets a whole extra
  // block of 16s.
  std::size_t pad = 16 - plain.size() % 16;  // 1..16, never 0
  padded.append(pad, static_cast<char>(pad));
  std::string cipher = aes_cbc(true, key.bytes.data() + 16, iv.data(), padded);

  std::string token;
  token.reserve(kHeader + cipher.size() + kMac);
  token += static_cast<char>(kVersion);
  // The time is written as 8 big-endian bytes after the version byte.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((unix_seconds >> shift) & 0xFF);
  token.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  token += cipher;
  // The MAC covers version, time, vector and ciphertext, and it is appended last.
  auto mac = hmac_sha256(key.bytes.data(), token);
  token.append(reinterpret_cast<const char*>(mac.data()), mac.size());

  // Inner URL-safe unpadded text, then outer standard padded text, which is the only content of
  // the store file.
  return base64_encode(base64_encode(token, true, false), false, true);
}

std::string encrypt_token(std::string_view plain, const StoreKey& key) {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) panic("random source failed");
  // A clock before the epoch is written as time 0.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return encrypt_token_with(plain, key, iv, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

std::string encrypt_token(std::string_view plain) { return encrypt_token(plain, store_key()); }

std::string decrypt_token(std::string_view text_in, const StoreKey& key) {
  std::string outer;
  try {
    // The outer layer must be standard, padded, canonical Base64 once trimmed.
    outer = base64_decode(trim_token(text_in), false, true);
  } catch (const TokenError& e) {
    throw TokenError(fmt::format("Outer base64 decode failed: {}", e.what()));
  }
  // The inner layer is text, so its bytes must form valid UTF-8 before it is trimmed and decoded.
  if (auto err = utf8_error(outer); !err.empty()) throw TokenError(fmt::format("Fernet token is not UTF-8: {}", err));

  std::string_view inner = trim_token(outer);
  std::string token;
  try {
    // Unpadded URL-safe is tried first, then padded; when both fail the message is the padded
    // attempt's.
    token = base64_decode(inner, true, false);
  } catch (const TokenError&) {
    try {
      token = base64_decode(inner, true, true);
    } catch (const TokenError& e) {
      throw TokenError(fmt::format("Inner base64url decode failed: {}", e.what()));
    }
  }
  // 73 bytes at least: the header, one cipher block and the MAC.
  if (token.size() < kHeader + 16 + kMac) throw TokenError(fmt::format("Fernet token too short: {} bytes", token.size()));
  if (static_cast<unsigned char>(token[0]) != kVersion)
    throw TokenError(fmt::format("Unknown Fernet version: 0x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(token[0]))));

  std::string_view signed_part(token.data(), token.size() - kMac);
  auto mac = hmac_sha256(key.bytes.data(), signed_part);
  // A constant-time comparison; nothing is decrypted until the MAC matches.
  if (CRYPTO_memcmp(mac.data(), token.data() + signed_part.size(), kMac) != 0)
    throw TokenError("HMAC verification failed — wrong key or corrupted data");

  std::string_view cipher(token.data() + kHeader, signed_part.size() - kHeader);
  // The vector starts after the version byte and the 8 time bytes.
  const auto* iv = reinterpret_cast<const unsigned char*>(token.data() + 9);
  const std::string unpad_error = "Decryption failed (bad padding?): UnpadError";
  // Checked before aes_cbc, which would panic on a partial block instead of throwing.
  if (cipher.size() % 16 != 0) throw TokenError(unpad_error);
  std::string plain = aes_cbc(false, key.bytes.data() + 16, iv, cipher);
  unsigned char n = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
  // The last byte must be 1..16, no longer than the text, and every padding byte must equal it, or
  // the same UnpadError message is thrown.
  if (n == 0 || n > 16 || n > plain.size()) throw TokenError(unpad_error);
  for (std::size_t k = plain.size() - n; k < plain.size(); ++k)
    if (static_cast<unsigned char>(plain[k]) != n) throw TokenError(unpad_error);
  plain.resize(plain.size() - n);
  if (auto err = utf8_error(plain); !err.empty())
    throw TokenError(fmt::format("Decrypted bytes are not valid UTF-8: {}", err));
  return plain;
}

std::string decrypt_token(std::string_view text_in) { return decrypt_token(text_in, store_key()); }

}  // namespace stemcard
