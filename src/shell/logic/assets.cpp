/*
 * Serves the app scheme's pages from a compressed table compiled into the program. resolve_asset
 * turns a request URI into a normalized path, tries candidate keys, and on a hit has
 * AssetTable::get decompress the body with Brotli and asset_mime_type choose the content type.
 * percent_decode_lossy normalizes the path on the way in. The table is read only, so lookups share
 * no mutable state.
 */
#include "shell/logic/assets.h"

#include <brotli/decode.h>

#include <cstring>

#include "util/json.h"

namespace stemcard {

// Linear scan in table order, so with duplicate keys the first entry wins.
const AssetEntry* AssetTable::find(std::string_view key) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (key == entries_[i].key) return &entries_[i];
  return nullptr;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = e->size;
  const std::uint8_t* next_in = e->data;
  BrotliDecoderResult r;
  // Decompresses in 64 KiB steps, growing the string before each call and looping only while the
  // decoder asks for more output room.
  do {
    std::size_t old = out.size();
    out.resize(old + 65536);
    std::size_t avail_out = 65536;
    std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out.data() + old);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Trims the part of the last step the decoder left unwritten, so out holds only real bytes.
    out.resize(out.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Truncated input ends the loop with a needs-more-input result and also lands here as nullopt.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" needs two following characters that are both hex digits; otherwise it is copied as a
    // plain character.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return lossy_utf8(out);
}

std::string asset_mime_type(std::string_view path, std::string_view bytes) {
  // SVG is text that content sniffing could misread, so ".svg" paths go straight to the extension
  // rules.
  if (!path.ends_with(".svg")) {
    struct Sig {
      std::string_view magic;
      std::size_t offset;
      const char* mime;
    };
    static const Sig sigs[] = {
        {"\x89PNG\r\n\x1a\n", 0, "image/png"},
        {"\xff\xd8\xff", 0, "image/jpeg"},
        {"GIF87a", 0, "image/gif"},
        {"GIF89a", 0, "image/gif"},
        {"WEBP", 8, "image/webp"},
        {std::string_view("\x00\x00\x01\x00", 4), 0, "image/x-icon"},
        {"BM", 0, "image/bmp"},
        {"wOFF", 0, "application/font-woff"},
        {"wOF2", 0, "application/font-woff"},
        {std::string_view("\x00" "asm", 4), 0, "application/wasm"},
        {"%PDF", 0, "application/pdf"},
    };
    for (const auto& s : sigs) {
      if (bytes.size() >= s.offset + s.magic.size() && bytes.substr(s.offset, s.magic.size()) == s.magic) {
        // The offset-8 signature counts only inside a "RIFF" container.
        if (s.offset == 8 && !bytes.starts_with("RIFF")) continue;
        return s.mime;
      }
    }
  }
  std::size_t dot = path.rfind('.');
  // With no dot the whole path is compared as the extension, so "docs" falls through to text/html.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

AssetResult resolve_asset(const AssetTable& table, std::string_view uri) {
  // 1. Query and fragment take no part.
  std::size_t cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  // 2. The path follows our origin; anything else is an empty path.
  std::string_view path;
  // A URI of another origin leaves path empty, so it resolves to the page itself.
  if (uri.starts_with(kAppOrigin)) path = uri.substr(kAppOrigin.size());
  // 3. One trailing "/" goes.
  if (path.ends_with("/")) path.remove_suffix(1);
  // 4. Percent-decoding.
  std::string p = percent_decode_lossy(path);
  // 5. Empty means the page.
  if (p.empty())
    p = "index.html";
  else if (p[0] == '/')
    p.erase(0, 1);
  // 6. Candidates in order.
  const std::string candidates[] = {p, p + ".html", p + "/index.html", "index.html"};
  for (const auto& c : candidates) {
    std::string key = !c.empty() && c[0] == '/' ? c : "/" + c;
    if (!table.contains(key)) continue;
    std::optional<std::string> body = table.get(key);
    if (!body) return {std::nullopt, "asset could not be decompressed: " + key};
    // The type comes from the requested path, not from the matched key, so "docs" served from
    // "/docs.html" is typed by its bytes or falls back to text/html.
    std::string mime = asset_mime_type(p, *body);
    return {AssetResponse{key, std::move(mime), std::move(*body)}, {}};
  }
  return {std::nullopt, "asset not found: " + p};
}

}  // namespace stemcard
