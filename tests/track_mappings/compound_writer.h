/*
 * Builds a compound-file image in memory from a list of directory entries, and keeps each region's
 * sector numbers next to the bytes. build_cfb first sizes every region, then hands out sector
 * numbers in layout order and links the chains in the FAT and mini-FAT. It then writes the header
 * and fills each region's sectors. The Cfb helpers turn a sector, FAT index, mini-FAT index or
 * entry id into a byte offset in that image, using the shift it was built with.
 */
#pragma once
// Writes compound files (the container of an .xls) for the import tests: a valid layout
// first, with where each table and chain landed, so a test can then break any one of them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace stemcard::import_test {

// kCfbFree and kCfbNone share one value: kCfbFree marks an unused FAT slot, and kCfbNone marks an
// absent sibling or child link in a directory entry.
inline constexpr std::uint32_t kCfbEnd = 0xFFFFFFFE, kCfbFree = 0xFFFFFFFF, kCfbFatSect = 0xFFFFFFFD,
                               kCfbDifSect = 0xFFFFFFFC, kCfbNone = 0xFFFFFFFF;

struct CfbEntry {
  std::u16string name;
  unsigned char type = 2;  // 1 storage, 2 stream, 5 root
  // These are positions in the entry vector passed to build_cfb, which become directory entry ids.
  std::uint32_t left = kCfbNone, right = kCfbNone, child = kCfbNone;
  std::string data;  // a stream's content
};

// The root gets no data of its own, because build_cfb writes the mini stream's start and size into
// the root's record.
inline CfbEntry cfb_root(std::uint32_t child) { return {u"Root Entry", 5, kCfbNone, kCfbNone, child, {}}; }
inline CfbEntry cfb_stream(std::u16string name, std::string data, std::uint32_t left = kCfbNone,
                           std::uint32_t right = kCfbNone) {
  return {std::move(name), 2, left, right, kCfbNone, std::move(data)};
}
inline CfbEntry cfb_storage(std::u16string name, std::uint32_t child, std::uint32_t left = kCfbNone,
                            std::uint32_t right = kCfbNone) {
  return {std::move(name), 1, left, right, child, {}};
}

struct CfbOptions {
  unsigned shift = 9;  // 9: version 3, 512-byte sectors; 12: version 4, 4096-byte sectors
  std::size_t min_fat_sectors = 0;       // more than 109 puts some in DIFAT sectors
  std::size_t min_mini_fat_sectors = 0;  // a mini-FAT chain longer than the mini stream needs
};

// Result of build_cfb: the image plus where each region landed. Each vector lists sector numbers
// in chain order, so fat[k] is the sector holding FAT words k*per onward.
struct Cfb {
  std::string bytes;
  unsigned shift = 9;
  std::vector<std::uint32_t> fat, difat, directory, mini_fat, mini_stream;
  // Per entry: its sectors (mini sectors for a stream in the mini stream).
  std::vector<std::vector<std::uint32_t>> chains;
  // True for each stream kept in the mini stream. Its chain then holds mini sector numbers, not
  // regular sector numbers.
  std::vector<bool> in_mini;

  std::size_t sector_size() const { return std::size_t{1} << shift; }
  // Sectors are counted after the header sector, so with shift 9, sector 0 starts at byte 512 and
  // sector 3 at byte 2048.
  std::size_t at(std::uint32_t sector) const { return (std::size_t{sector} + 1) << shift; }
  void put32(std::size_t pos, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[pos + i] = static_cast<char>(v >> (8 * i) & 0xFF);
  }
  // Overwrites FAT word n in place. With 512-byte sectors each FAT sector holds 128 words, so word
  // 300 is word 44 of the third FAT sector.
  void set_fat(std::uint32_t n, std::uint32_t v) {
    const std::size_t per = sector_size() / 4;
    put32(at(fat[n / per]) + n % per * 4, v);
  }
  void set_mini_fat(std::uint32_t m, std::uint32_t v) {
    const std::size_t per = sector_size() / 4;
    put32(at(mini_fat[m / per]) + m % per * 4, v);
  }
  // Directory entries are 128 bytes, four to a 512-byte sector, so id 5 is the second entry of the
  // second directory sector.
  std::size_t entry_at(std::uint32_t id) const {
    const std::size_t per = sector_size() / 128;
    return at(directory[id / per]) + id % per * 128;
  }
};

// Entry 0 is the root. Streams shorter than 4096 bytes go to the mini stream; sectors are
// laid out as FAT, DIFAT, directory, mini-FAT, mini stream, then the other streams.
inline Cfb build_cfb(std::vector<CfbEntry> entries, CfbOptions o = {}) {
  Cfb out;
  out.shift = o.shift;
  const std::size_t sector = std::size_t{1} << o.shift, per = sector / 4;
  auto sectors_for = [&](std::size_t bytes) { return (bytes + sector - 1) / sector; };
  out.in_mini.resize(entries.size());
  out.chains.resize(entries.size());
  std::size_t mini_bytes = 0, big = 0;
  // Entry 0 is the root and storages hold no data, so only streams are sized. A mini stream is
  // rounded up to 64-byte mini sectors; for example, 100 bytes takes 128.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.type != 2) continue;
    out.in_mini[i] = e.data.size() < 4096;
    if (out.in_mini[i])
      mini_bytes += (e.data.size() + 63) / 64 * 64;
    else
      big += sectors_for(e.data.size());
  }
  const std::size_t dir = sectors_for(entries.size() * 128), mini_stream = sectors_for(mini_bytes);
  // The mini-FAT needs one word per 64-byte mini sector. min_mini_fat_sectors can make it longer
  // than that.
  const std::size_t mini_fat = std::max(o.min_mini_fat_sectors, (mini_bytes / 64 + per - 1) / per);
  const std::size_t body = dir + mini_fat + mini_stream + big;
  std::size_t fat = std::max<std::size_t>(1, o.min_fat_sectors), difat = 0;
  // The FAT must also cover its own sectors and the DIFAT's, and more FAT sectors can need more
  // DIFAT sectors, so both grow until neither changes. For example, with 512-byte sectors and 200
  // body sectors, one FAT sector is too few: need is (1+200+127)/128 = 2, and the next pass
  // confirms 2.
  for (;;) {
    std::size_t need = (fat + difat + body + per - 1) / per;
    // Beyond the 109 FAT sectors the header lists, each DIFAT sector lists per-1 more, and its
    // last word chains to the next DIFAT sector.
    std::size_t need_difat = fat > 109 ? (fat - 109 + per - 2) / (per - 1) : 0;
    if (need <= fat && need_difat <= difat) break;
    fat = std::max(fat, need);
    difat = std::max(difat, need_difat);
  }
  // Numbers are handed out in one running sequence, so each region occupies consecutive sectors in
  // layout order.
  std::uint32_t next = 0;
  auto take = [&](std::vector<std::uint32_t>& list, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) list.push_back(next++);
  };
  take(out.fat, fat);
  take(out.difat, difat);
  take(out.directory, dir);
  take(out.mini_fat, mini_fat);
  take(out.mini_stream, mini_stream);
  // The table has fat*per slots; any slot past the last sector handed out stays free.
  std::vector<std::uint32_t> table(fat * per, kCfbFree);
  for (auto s : out.fat) table[s] = kCfbFatSect;
  for (auto s : out.difat) table[s] = kCfbDifSect;
  auto link = [&](const std::vector<std::uint32_t>& chain, std::vector<std::uint32_t>& t) {
    // Each slot points to the next sector in its chain, and the last slot gets kCfbEnd; an empty
    // chain writes nothing.
    for (std::size_t k = 0; k < chain.size(); ++k) t[chain[k]] = k + 1 < chain.size() ? chain[k + 1] : kCfbEnd;
  };
  link(out.directory, table);
  link(out.mini_fat, table);
  link(out.mini_stream, table);
  std::vector<std::uint32_t> mini_table(mini_fat * per, kCfbFree);
  std::string mini;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].type != 2) continue;
    const std::string& d = entries[i].data;
    if (out.in_mini[i]) {
      // Mini sector numbers continue from what the mini stream already holds, so small streams sit
      // back to back. Each one is padded to a 64-byte boundary after it is appended.
      for (std::size_t k = 0; k * 64 < d.size(); ++k) out.chains[i].push_back(static_cast<std::uint32_t>(mini.size() / 64 + k));
      link(out.chains[i], mini_table);
      mini += d;
      mini.resize((mini.size() + 63) / 64 * 64, '\0');
    } else {
      // Streams of 4096 bytes or more take regular sectors after every table, in entry order.
      take(out.chains[i], sectors_for(d.size()));
      link(out.chains[i], table);
    }
  }

  auto le16 = [](std::string& s, unsigned v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8 & 0xFF); };
  auto le32 = [&](std::string& s, std::uint32_t v) { le16(s, v & 0xFFFF), le16(s, v >> 16); };
  auto first = [](const std::vector<std::uint32_t>& c) { return c.empty() ? kCfbEnd : c.front(); };
  std::string& b = out.bytes;
  b = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(16, '\0');
  le16(b, 0x3E);
  le16(b, o.shift == 12 ? 4 : 3);
  le16(b, 0xFFFE);
  le16(b, o.shift);
  le16(b, 6);
  b += std::string(6, '\0');
  // Only a shift-12 header records the directory sector count; otherwise the field is zero.
  le32(b, o.shift == 12 ? static_cast<std::uint32_t>(dir) : 0);
  le32(b, static_cast<std::uint32_t>(fat));
  le32(b, first(out.directory));
  le32(b, 0);
  // This value matches the 4096-byte cutoff used above for choosing the mini stream.
  le32(b, 4096);
  le32(b, first(out.mini_fat));
  le32(b, static_cast<std::uint32_t>(mini_fat));
  le32(b, first(out.difat));
  le32(b, static_cast<std::uint32_t>(difat));
  // The header lists the first 109 FAT sectors; any beyond that go into the DIFAT sectors written
  // below.
  for (std::size_t i = 0; i < 109; ++i) le32(b, i < fat ? out.fat[i] : kCfbFree);
  // Grows the image to the end of the last sector handed out, so every fill below writes inside
  // it.
  b.resize(out.at(next), '\0');
  // Each table goes into its own sectors, in order.
  auto fill = [&](const std::vector<std::uint32_t>& sectors, const std::string& content) {
    // Copies content into the listed sectors one whole sector at a time, with a shorter last
    // piece. Bytes past the content keep the zeros from the resize.
    for (std::size_t k = 0; k * sector < content.size(); ++k)
      b.replace(out.at(sectors[k]), std::min(sector, content.size() - k * sector), content, k * sector,
                std::min(sector, content.size() - k * sector));
  };
  auto words = [&](const std::vector<std::uint32_t>& t) {
    std::string s;
    for (auto v : t) le32(s, v);
    return s;
  };
  fill(out.fat, words(table));
  std::vector<std::uint32_t> difat_words;
  // DIFAT sector j lists FAT sectors from 109+j*(per-1) onward and pads with free words past the
  // last one. It ends with the next DIFAT sector, or kCfbEnd after the last.
  for (std::size_t j = 0; j < difat; ++j) {
    for (std::size_t k = 0; k + 1 < per; ++k) {
      std::size_t listed = 109 + j * (per - 1) + k;
      difat_words.push_back(listed < fat ? out.fat[listed] : kCfbFree);
    }
    difat_words.push_back(j + 1 < difat ? out.difat[j + 1] : kCfbEnd);
  }
  fill(out.difat, words(difat_words));
  std::string dir_bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CfbEntry& e = entries[i];
    std::string rec;
    for (char16_t c : e.name) le16(rec, c);
    rec.resize(64, '\0');
    // The name length is in bytes and includes a two-byte terminator, so 'Root Entry' (10
    // characters) gives 22; an empty name gives 0.
    le16(rec, e.name.empty() ? 0 : static_cast<unsigned>((e.name.size() + 1) * 2));
    rec += static_cast<char>(e.type);
    rec += '\x01';
    le32(rec, e.left);
    le32(rec, e.right);
    le32(rec, e.child);
    rec += std::string(36, '\0');
    const bool root = i == 0;
    // The root's start and size describe the mini stream, and a stream's describe its own chain. A
    // storage, or a stream with no data, starts at kCfbEnd.
    le32(rec, root ? first(out.mini_stream) : e.type == 2 ? first(out.chains[i]) : kCfbEnd);
    le32(rec, static_cast<std::uint32_t>(root ? mini.size() : e.type == 2 ? e.data.size() : 0));
    le32(rec, 0);
    dir_bytes += rec;
  }
  fill(out.directory, dir_bytes);
  fill(out.mini_fat, words(mini_table));
  fill(out.mini_stream, mini);
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].type == 2 && !out.in_mini[i]) fill(out.chains[i], entries[i].data);
  return out;
}

}  // namespace stemcard::import_test
