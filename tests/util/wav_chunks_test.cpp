/*
 * Tests wav::probe_format and wav::ChunkWalker against WAV byte layouts built by small
 * little-endian helpers. Each Layout pairs its bytes with the expected format fields, or with none
 * when probing must fail. check compares the two. The same table runs once through a file on disk
 * and once through an in-memory span, so both kinds of source must give the same answers. The
 * remaining tests drive a ChunkWalker by hand: pad-byte stepping, seeking, and telling a read
 * error apart from the end of the data.
 */
#include "util/wav_chunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

using namespace stemcard;
namespace fs = std::filesystem;

namespace {

// Low byte first: le16(0x1234) gives bytes 0x34, 0x12.
std::string le16(unsigned v) { return {char(v & 255), char(v >> 8 & 255)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
// The low 32 bits go first, as in a little-endian 64-bit field.
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

// A chunk with its header; an odd body gets its pad byte unless told otherwise.
std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
  // The header is the 4-byte id plus the body size, and that size never includes the pad byte.
  std::string c = id + le32(static_cast<std::uint32_t>(body.size())) + body;
  // Chunks start at even offsets, so an odd body is followed by one zero byte.
  if (pad && body.size() % 2) c += '\0';
  return c;
}
// A chunk header whose stated size is not what follows it.
std::string chunk_header(const std::string& id, std::uint32_t size) { return id + le32(size); }

// The 16 format bytes (PCM), padded out to `size` with extra bytes.
std::string fmt_body(unsigned channels, std::uint32_t rate, unsigned bits, std::size_t size = 16) {
  // Fields in order: format tag 1, channels, rate, byte rate, block align, bits. For example, 2
  // channels at 48000 Hz and 24 bits give a byte rate of 288000 and a block align of 6.
  std::string b = le16(1) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                  le16(channels * bits / 8) + le16(bits);
  // Sizes above 16 add 0x11 bytes. Sizes below 16 cut the fields short, as in the 14-byte case.
  b.resize(size, '\x11');
  return b;
}

std::string riff(const std::string& chunks, const char* form = "RIFF") {
  // The RIFF size counts "WAVE" and the chunks but not its own 8 header bytes.
  return form + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

struct Expect {
  std::uint16_t channels;
  std::uint32_t rate;
  std::uint16_t bits;
  std::uint64_t data_bytes;
  std::uint64_t data_offset;
};

struct Layout {
  const char* name;
  std::string bytes;
  std::optional<Expect> expect;  // none: probe_format gives none
};

std::vector<Layout> layouts() {
  const std::string audio(96, '\x7f');
  std::vector<Layout> v;
  // data_offset is where the audio bytes start: 12 (RIFF header) + 8 + 16 (fmt) + 8 (data header)
  // = 44.
  v.push_back({"plain 16-byte fmt", riff(chunk("fmt ", fmt_body(2, 48000, 24)) + chunk("data", audio)),
               Expect{2, 48000, 24, 96, 44}});
  // 12 + 8 + 17 + pad = 38, then the data header.
  v.push_back({"odd 17-byte fmt with its pad byte", riff(chunk("fmt ", fmt_body(1, 48000, 16, 17)) + chunk("data", audio)),
               Expect{1, 48000, 16, 96, 46}});
  // 12 + 8 + 40 + 8 = 68: a longer fmt body moves the data offset but not the fields.
  v.push_back({"40-byte extensible fmt", riff(chunk("fmt ", fmt_body(8, 96000, 32, 40)) + chunk("data", audio)),
               Expect{8, 96000, 32, 96, 68}});
  // "INFOabc" is 7 bytes plus a pad byte, so 12 + 16 + 24 + 8 = 60.
  v.push_back({"odd LIST before fmt",
               riff(chunk("LIST", "INFOabc") + chunk("fmt ", fmt_body(2, 44100, 16)) + chunk("data", audio)),
               Expect{2, 44100, 16, 96, 60}});
  // The format fields come back as zero here because the fmt chunk after data is never reached,
  // while data starts at 12 + 8 = 20.
  v.push_back({"data before fmt", riff(chunk("data", audio) + chunk("fmt ", fmt_body(2, 48000, 16))),
               Expect{0, 0, 0, 96, 20}});
  // Two 24-byte fmt chunks put the data at 12 + 24 + 24 + 8 = 68, and the second one's fields are
  // reported.
  v.push_back({"later fmt replaces the first",
               riff(chunk("fmt ", fmt_body(2, 48000, 16)) + chunk("fmt ", fmt_body(1, 22050, 8)) + chunk("data", audio)),
               Expect{1, 22050, 8, 96, 68}});
  // 12 + 8 + 14 + 8 = 42; a body too short for the fields leaves them zero without failing the
  // probe.
  v.push_back({"fmt shorter than 16 bytes gives no fields",
               riff(chunk("fmt ", fmt_body(2, 48000, 16, 14)) + chunk("data", audio)), Expect{0, 0, 0, 96, 42}});
  // ds64: RIFF size, data size, sample count, table length.
  v.push_back({"RF64 with ds64",
               riff(chunk("ds64", le64(1) + le64(6'000'000'000ull) + le64(0) + le32(0)) +
                        chunk("fmt ", fmt_body(1, 48000, 32)) + chunk_header("data", 0xFFFFFFFFu) + audio,
                    "RF64"),
               Expect{1, 48000, 32, 6'000'000'000ull, 80}});
  // ds64 takes 8 + 28 = 36 bytes, so data starts at 12 + 36 + 24 + 8 = 80. The 64-bit size
  // replaces the header's only when the header holds 0xFFFFFFFF.
  v.push_back({"RF64 data size below the maximum stands as stated",
               riff(chunk("ds64", le64(1) + le64(6'000'000'000ull) + le64(0) + le32(0)) +
                        chunk("fmt ", fmt_body(1, 48000, 32)) + chunk("data", audio),
                    "RF64"),
               Expect{1, 48000, 32, 96, 80}});
  // Under a RIFF form the ds64 size is ignored, so the header's 0xFFFFFFFF stands.
  v.push_back({"ds64 in a plain RIFF is just another chunk",
               riff(chunk("ds64", le64(1) + le64(6'000'000'000ull) + le64(0) + le32(0)) +
                        chunk("fmt ", fmt_body(1, 48000, 32)) + chunk_header("data", 0xFFFFFFFFu) + audio),
               Expect{1, 48000, 32, 0xFFFFFFFFu, 80}});
  // The stated data size is reported as is, even though fewer bytes follow it.
  v.push_back({"data size larger than the file",
               riff(chunk("fmt ", fmt_body(2, 48000, 16)) + chunk_header("data", 1'000'000) + audio),
               Expect{2, 48000, 16, 1'000'000, 44}});
  // Stepping over JUNK's claimed size runs past the end before any data chunk is found.
  v.push_back({"huge size field before data",
               riff(chunk_header("JUNK", 0xFFFFFFF0u) + chunk("fmt ", fmt_body(2, 48000, 16)) + chunk("data", audio)),
               std::nullopt});
  v.push_back({"fmt body past the end of the file", riff(chunk_header("fmt ", 0x7FFFFFFF) + fmt_body(2, 48000, 16)),
               std::nullopt});
  // Shorter than the 12-byte RIFF header.
  v.push_back({"truncated RIFF header", std::string("RIFF") + le32(4), std::nullopt});
  // Only 6 of the data chunk's 8 header bytes are present.
  v.push_back({"truncated chunk header", riff(chunk("fmt ", fmt_body(2, 48000, 16)) + "data" + le16(4)), std::nullopt});
  v.push_back({"no data chunk", riff(chunk("fmt ", fmt_body(2, 48000, 16))), std::nullopt});
  v.push_back({"not WAVE", std::string("RIFF") + le32(4) + "AVI " + chunk("data", audio), std::nullopt});
  // The big-endian RIFX form is rejected.
  v.push_back({"RIFX", riff(chunk("fmt ", fmt_body(2, 48000, 16)) + chunk("data", audio), "RIFX"), std::nullopt});
  return v;
}

// ASSERT stops the field comparisons when no format was found.
void check(const Layout& l, const std::optional<wav::WavFormat>& f) {
  if (!l.expect) {
    EXPECT_FALSE(f.has_value()) << l.name;
    return;
  }
  ASSERT_TRUE(f.has_value()) << l.name;
  EXPECT_EQ(f->channels, l.expect->channels) << l.name;
  EXPECT_EQ(f->sample_rate, l.expect->rate) << l.name;
  EXPECT_EQ(f->bits_per_sample, l.expect->bits) << l.name;
  EXPECT_EQ(f->data_bytes, l.expect->data_bytes) << l.name;
  EXPECT_EQ(f->data_offset, l.expect->data_offset) << l.name;
}

}  // namespace

TEST(WavChunks, ProbeFormatOfFileLayouts) {
  stemcard::testing::TempDir dir;
  for (const auto& l : layouts()) {
    fs::path p = dir / "f.wav";
    stemcard::testing::write_file(p, l.bytes);
    // Each layout overwrites the same file before it is probed.
    check(l, wav::probe_format(p));
  }
  EXPECT_FALSE(wav::probe_format(dir / "missing.wav").has_value());
}

TEST(WavChunks, ProbeFormatOfBytesInMemoryMatchesTheFile) {
  for (const auto& l : layouts()) {
    // The span views the string's bytes as unsigned char without copying them.
    wav::ChunkWalker w(std::span(reinterpret_cast<const unsigned char*>(l.bytes.data()), l.bytes.size()));
    check(l, wav::probe_format(w));
  }
}

TEST(WavChunks, WalkerStepsOverPadBytesAndCanBeMoved) {
  // LIST's body is 3 bytes, so its pad byte puts fmt at 24 with its body at 32. fmt's 17 bytes
  // plus a pad put data at 50 with its body at 58.
  const std::string bytes = riff(chunk("LIST", "abc") + chunk("fmt ", fmt_body(1, 8000, 8, 17)) + chunk("data", "xy"));
  wav::ChunkWalker w(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  ASSERT_EQ(w.read_header(), wav::Form::Riff);
  std::vector<std::string> seen;
  while (auto c = w.next()) seen.push_back(std::string(c->id.data(), 4) + "@" + std::to_string(c->body));
  EXPECT_EQ(seen, (std::vector<std::string>{"LIST@20", "fmt @32", "data@58"}));
  // The source ended: no error, fewer bytes than a header.
  EXPECT_EQ(w.last_read().error, 0);
  EXPECT_LT(w.last_read().got, 8u);

  // A reader with its own stepping rule moves the cursor itself.
  w.seek(12);
  auto c = w.next();
  ASSERT_TRUE(c && c->is("LIST"));
  // 20 + 3 = 23 is the pad byte, so the next header is read one byte too early and its id is not
  // "fmt ".
  w.seek(c->body + c->size);  // no pad: lands on the pad byte
  auto odd = w.next();
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->is("fmt "));
}

TEST(WavChunks, ReadErrorsAreToldApartFromTheEnd) {
  stemcard::testing::TempDir dir;
  // A folder opens for reading but every read fails.
  files::UniqueFd fd = files::open_fd(dir.path(), O_RDONLY);
  ASSERT_TRUE(fd);
  wav::ChunkWalker w(fd.get());
  // A failed read gives no form, and last_read keeps the errno so it is not taken for the end of
  // the data.
  EXPECT_FALSE(w.read_header().has_value());
  EXPECT_EQ(w.last_read().error, EISDIR);
}
