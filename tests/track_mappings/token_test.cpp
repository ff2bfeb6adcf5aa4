/*
 * Checks the token format of the store file: a Fernet token (version byte, big-endian time,
 * 16-byte vector, AES-CBC cipher text, HMAC-SHA256) in unpadded URL-safe Base64, wrapped again in
 * standard padded Base64. Known answers with a fixed vector and time pin key derivation and
 * encryption. Error cases walk through decrypt_token's checks, from outer decoding to MAC, padding
 * and UTF-8, and pin each message. When python3 with the cryptography module is present, tokens
 * are exchanged with that library in both directions. The last test sets and unsets environment
 * variables that store_key reads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "track_mappings/harness.h"
#include "track_mappings/token.h"

using namespace stemcard;

namespace {

// Derived on first use and kept for the whole process; tests here use this key unless they derive
// another.
const StoreKey& test_key() {
  static StoreKey k = derive_store_key("stemcard-test-password", "stemcard-test-salt");
  return k;
}

// Lowercase hex, two digits per byte, used to compare keys and to pass the key to python.
std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

// Returns the TokenError text, or "<decrypted>" when decryption succeeds.
std::string err_of(std::string_view token, const StoreKey& key = test_key()) {
  try {
    decrypt_token(token, key);
  } catch (const TokenError& e) {
    return e.what();
  }
  return "<decrypted>";
}

// Raw token bytes back to the file's outer text.
std::string wrap(const std::string& raw) { return base64_encode(base64_encode(raw, true, false), false, true); }
// Reverses wrap: standard padded Base64 outside, URL-safe unpadded Base64 inside, leaving the raw
// Fernet bytes, the same layers the python scripts below read and write.
std::string unwrap(const std::string& outer) { return base64_decode(base64_decode(outer, false, true), true, false); }

const char* kPlain = R"({"mappings":{},"selected_id":null,"mixer_settings":{}})";
// The token of kPlain under test_key, made with the vector 0..15 and time 1,700,000,000.
const char* kKnownToken =
    "Z0FBQUFBQmxVX0VBQUFFQ0F3UUZCZ2NJQ1FvTERBME9EMjcwSFJ1dHBiLXctTUVPLURyU09NdkIwWmZpalA5Y0hMVmRVVFRxRC1iVlJ4NDVXYVhL"
    "djE0d0xnYUJXYlA2YllUbnRMY3J3dTlhd3p5TTU1RkVERzZkZVRPMUhOOGw0R21PWGd4WWlJS2xxQnNSOHVNQVEzQnduUU1XN3ZzNHZB";

// Runs python3 with `script`, the key in STORE_KEY_HEX and `input` on stdin; its stdout.
// Empty optional when python3 or its cryptography module is missing.
std::optional<std::string> python(const std::string& script, const std::string& input) {
  // Any failure of this import check, including a missing python3, gives nullopt so the caller can
  // skip.
  if (std::system("python3 -c 'import cryptography.fernet' >/dev/null 2>&1") != 0) return std::nullopt;
  stores_test::TempDir dir;
  stores_test::write_text(dir.path() / "in", input);
  stores_test::write_text(dir.path() / "s.py", script);
  // The key goes in as 64 hex digits. Script, input and output are files in a temporary folder
  // that is removed on return.
  std::string cmd = fmt::format("STORE_KEY_HEX={} python3 {} < {} > {}", hex(test_key().bytes.data(), 32),
                                (dir.path() / "s.py").string(), (dir.path() / "in").string(),
                                (dir.path() / "out").string());
  // A nonzero exit fails the test, but the output file is still read and returned.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return stores_test::read_text(dir.path() / "out");
}

}  // namespace

TEST(Token, KeyDerivationKnownAnswer) {
  // Pins derive_store_key; any change to the derivation would make existing store files
  // unreadable.
  EXPECT_EQ(hex(test_key().bytes.data(), 32), "517a4463d207f13566fdfc2f85a8dbe4f7900c8f4cbb89e10d490c72082707df");
}

TEST(Token, KnownAnswer) {
  std::array<unsigned char, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  // With the vector and time fixed, encryption is deterministic, so the whole token can be
  // compared.
  EXPECT_EQ(encrypt_token_with(kPlain, test_key(), iv, 1'700'000'000), kKnownToken);
  EXPECT_EQ(decrypt_token(kKnownToken, test_key()), kPlain);
}

// Random vectors make two tokens of the same text differ while both decrypt. A 16-byte text gives
// 1 + 8 + 16 header bytes, two 16-byte cipher blocks and a 32-byte MAC.
TEST(Token, FreshVectorAndTimeEveryWrite) {
  std::string a = encrypt_token("same", test_key()), b = encrypt_token("same", test_key());
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt_token(a, test_key()), "same");
  EXPECT_EQ(decrypt_token(b, test_key()), "same");
  std::string raw = unwrap(a);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
  std::uint64_t t = 0;
  // Bytes 1 to 8 hold the time in seconds, most significant byte first; it must lie within the
  // last minute.
  for (int i = 1; i <= 8; ++i) t = (t << 8) | static_cast<unsigned char>(raw[i]);
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(t, now);
  EXPECT_GE(t + 60, now);
  // 16 bytes of plain text take a whole block of padding.
  EXPECT_EQ(unwrap(encrypt_token(std::string(16, 'x'), test_key())).size(), 25u + 32u + 32u);
}

TEST(Token, DecryptionFailures) {
  std::string raw = unwrap(kKnownToken);
  // 72 bytes is one short of the smallest token: 25 header bytes, one 16-byte block and 32 MAC
  // bytes make 73.
  std::string short72 = raw.substr(0, 72);
  std::string v81 = raw;
  // The version byte is checked before the MAC, so this case reports the version error.
  v81[0] = static_cast<char>(0x81);
  std::string flipped = raw;
  // Byte 40 lies in the cipher text, past the 25 header bytes, and byte 3 lies in the time. The
  // MAC covers both, so each flip is reported as a MAC failure.
  flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
  std::string flipped_time = raw;
  flipped_time[3] = static_cast<char>(flipped_time[3] ^ 0x80);
  std::string inner_padded = base64_encode(base64_encode(raw, true, true), false, true);
  // Outer text without padding fails only when its length is not a multiple of 4; the case appends
  // '!' otherwise, so the length error always applies.
  std::string outer_no_pad = base64_encode(base64_encode(raw, true, false), false, false);
  StoreKey other = derive_store_key("another-password", "stemcard-test-salt");

  struct Case {
    std::string token;
    std::string expected;
  } cases[] = {
      {"  \n" + std::string(kKnownToken) + "\n", kPlain},  // white space around the outer text
      {inner_padded, kPlain},                               // inner padding is accepted too
      {"", "Fernet token too short: 0 bytes"},
      {"Zm9v\nYmF", "Outer base64 decode failed: Invalid symbol 10, offset 4."},
      {"Zm9vYg", "Outer base64 decode failed: Invalid input length."},
      {"Zm9=", "Outer base64 decode failed: Invalid last symbol 57, offset 2."},
      {base64_encode("\xff\xfe", false, true), "Fernet token is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {base64_encode("abc$", false, true), "Inner base64url decode failed: Invalid symbol 36, offset 3."},
      {base64_encode("a+b/", false, true), "Inner base64url decode failed: Invalid symbol 43, offset 1."},
      {wrap(short72), "Fernet token too short: 72 bytes"},
      {wrap(v81), "Unknown Fernet version: 0x81"},
      {wrap(flipped), "HMAC verification failed — wrong key or corrupted data"},
      {wrap(flipped_time), "HMAC verification failed — wrong key or corrupted data"},
      {outer_no_pad.size() % 4 ? outer_no_pad : outer_no_pad + "!", "Outer base64 decode failed: Invalid input length."},
  };
  // White space around the outer text is trimmed, but a line break inside it is an invalid symbol.
  // An inner text in the standard alphabet fails at its '+'.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = decrypt_token(c.token, test_key());
    } catch (const TokenError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << "token: " << c.token;
  }
  // Another password gives another MAC key, so a wrong key shows up as the MAC error.
  EXPECT_EQ(err_of(kKnownToken, other), "HMAC verification failed — wrong key or corrupted data");
}

TEST(Token, PaddingAndUtf8AfterDecipher) {
  // Tokens that carry a valid HMAC but wrong padding or non-UTF-8 plain text.
  auto forge = [](std::string_view padded_plain) {
    std::array<unsigned char, 16> iv{};
    // encrypt_token_with pads; build a token whose last block decrypts to our bytes by
    // removing the padding block it appended (plain is a whole number of blocks).
    std::string raw = unwrap(encrypt_token_with(padded_plain, test_key(), iv, 0));
    // A 16-byte text gives two cipher blocks. In CBC the first block decrypts from the vector and
    // its own cipher bytes alone, so dropping the pad block and the MAC leaves a block that
    // decrypts to exactly the bytes given.
    std::string body = raw.substr(0, raw.size() - 32 - 16);  // drop MAC and the padding block
    unsigned char mac[32];
    unsigned int len = 0;
    // The MAC is HMAC-SHA256 under the first 16 key bytes over everything before it, so the forged
    // token passes the MAC check and reaches unpadding.
    HMAC(EVP_sha256(), test_key().bytes.data(), 16, reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac,
         &len);
    return wrap(body + std::string(reinterpret_cast<char*>(mac), 32));
  };
  // Pad bytes 0 and 17 are outside 1..16, and "03 02" claims two pad bytes that differ. "02 02" is
  // a valid two-byte pad.
  EXPECT_EQ(err_of(forge(std::string(15, 'a') + std::string(1, '\0'))), "Decryption failed (bad padding?): UnpadError");
  EXPECT_EQ(err_of(forge(std::string(15, 'a') + "\x11")), "Decryption failed (bad padding?): UnpadError");
  EXPECT_EQ(err_of(forge(std::string(14, 'a') + "\x03\x02")), "Decryption failed (bad padding?): UnpadError");
  EXPECT_EQ(err_of(forge(std::string(14, 'a') + "\x02\x02")), "<decrypted>");
  // After the single pad byte is removed, E2 82 followed by 'a' is a broken sequence (2 bytes
  // read). In the next case C3 ends the text, so its sequence is cut short.
  EXPECT_EQ(err_of(forge("\xe2\x82" + std::string(13, 'a') + "\x01")),
            "Decrypted bytes are not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(err_of(forge(std::string(14, 'a') + "\xc3\x01")),
            "Decrypted bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 14");
}

TEST(Token, Utf8ErrorTexts) {
  struct Case {
    std::string bytes, expected;
  } cases[] = {
      {"plain \xc3\xa4 \xe2\x82\xac \xf0\x9f\x8e\xb5", ""},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf0\x9f\x8e", "incomplete utf-8 byte sequence from index 0"},
      {"\xf0\x9f\x8e" "a", "invalid utf-8 sequence of 3 bytes from index 0"},
  };
  // utf8_error returns empty text for valid input. Overlong forms and surrogates fail at their
  // first byte, and a valid 3-byte prefix followed by 'a' counts as an invalid sequence of 3
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.expected);
}

TEST(Token, IndependentImplementationReadsOurs) {
  // The script decodes the outer standard Base64 strictly, restores the '=' padding the inner text
  // omits, and lets the library verify and decrypt.
  const std::string script = R"PY(
import base64, os, sys
from cryptography.fernet import Fernet
f = Fernet(base64.urlsafe_b64encode(bytes.fromhex(os.environ["STORE_KEY_HEX"])))
inner = base64.b64decode(sys.stdin.read(), validate=True).decode()
inner += "=" * (-len(inner) % 4)
sys.stdout.write(f.decrypt(inner.encode()).decode())
)PY";
  // JSON escapes carry non-ASCII letters, so the text round-trips through the library's UTF-8
  // decoding.
  std::string plain = R"({"mappings":{},"selected_id":"\u00e4 Stra\u00dfe","mixer_settings":{}})";
  auto out = python(script, encrypt_token(plain, test_key()));
  if (!out) GTEST_SKIP() << "python3 with the cryptography module is not available";
  EXPECT_EQ(*out, plain);
}

TEST(Token, WeReadTheIndependentImplementation) {
  // The library writes the inner text with padding; wrapping that in standard Base64 gives a file
  // text decrypt_token must accept.
  const std::string script = R"PY(
import base64, os, sys
from cryptography.fernet import Fernet
f = Fernet(base64.urlsafe_b64encode(bytes.fromhex(os.environ["STORE_KEY_HEX"])))
token = f.encrypt(sys.stdin.buffer.read())      # URL-safe Base64 with padding
sys.stdout.write(base64.b64encode(token).decode())
)PY";
  // Two-byte UTF-8 letters in a text longer than one 16-byte block.
  std::string plain = "Kick, Snare, \xc3\xa4\xc3\xb6\xc3\xbc and a longer text of more than one block";
  auto out = python(script, plain);
  if (!out) GTEST_SKIP() << "python3 with the cryptography module is not available";
  EXPECT_EQ(decrypt_token(*out, test_key()), plain);
}

TEST(Token, StoreKeyFollowsTheEnvironment) {
  // The key of the build settings unless the environment overrides them.
  ::unsetenv("STEMCARD_STORE_PASSWORD");
  ::unsetenv("STEMCARD_STORE_SALT");
  // With both variables unset, store_key returns the build-time key, kept here for the last
  // comparison.
  StoreKey built = store_key();
  ::setenv("STEMCARD_STORE_PASSWORD", "stemcard-test-password", 1);
  ::setenv("STEMCARD_STORE_SALT", "stemcard-test-salt", 1);
  // With both variables set, the key equals one derived from their values, and decrypt_token
  // without a key argument uses it.
  EXPECT_EQ(store_key().bytes, test_key().bytes);
  EXPECT_EQ(decrypt_token(kKnownToken), kPlain);
  ::setenv("STEMCARD_STORE_PASSWORD", "", 1);  // empty: the build setting
  ::unsetenv("STEMCARD_STORE_SALT");
  // An empty password with the salt unset falls back to the build key; the variables are left
  // unset for the tests that follow.
  EXPECT_EQ(store_key().bytes, built.bytes);
  ::unsetenv("STEMCARD_STORE_PASSWORD");
}
