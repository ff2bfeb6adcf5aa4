/*
 * Turns log events into single text lines: the level name, target, message, then name=value pairs
 * whose text depends on each field's kind. Floats are written in their shortest round-trip digits,
 * either as plain decimals or in e-notation, and debug texts are decoded code point by code point
 * so that invalid UTF-8 and unprintable characters become escapes. The decoding helpers and the
 * value writers are combined by format_event_line.
 */
#include "troubleshoot/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <glib.h>

namespace stemcard::log {
namespace {

// Lower-case digits used for the bytes kind.
constexpr char kHex[] = "0123456789abcdef";

// Splits the shortest scientific form ("1.5e-07") into its digits ("15") and the
// decimal exponent of the first digit (-7).
template <class T>
void shortest_digits(T v, std::string& digits, int& exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  // Scientific form always contains 'e', so the slices below are in range.
  std::size_t e = s.find('e');
  digits.clear();
  // Drops the decimal point, keeping only the significant digits.
  for (char c : s.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  std::string_view ex = s.substr(e + 1);
  bool neg = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
  int n = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), n);
  exponent = neg ? -n : n;
}

template <class T>
void append_float_impl(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(v)) out += '-';
  T a = std::fabs(v);
  // Catches both zeros; the sign was already written, so -0.0 comes out as "-0.0".
  if (a == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int exp = 0;
  shortest_digits(a, digits, exp);
  if (a >= T(1e-4) && a < T(1e16)) {
    // Plain decimal with at least one fractional digit.
    if (exp >= 0) {
      // Example 1234.5: digits "12345", exp 3, int_len 4, which gives "1234" + "." + "5".
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      // Example 1500: digits "15", exp 3, int_len 4, which pads to "1500" and appends ".0".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      // Example 0.00015: digits "15", exp -4, which gives "0." + "000" + "15".
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside the plain range: 1e16 gives digits "1", exp 16, so "1e16"; 9e-5 gives "9e-5".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exp);
}

// Decodes one UTF-8 sequence; an invalid one yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte sets the sequence length, its payload bits and the smallest code point allowed
  // for that length.
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // A bad continuation byte consumes only the lead byte, so the next byte is examined again on
    // its own.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; C0 80 decodes to 0, which is
  // below 0x80, so it gives U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  // cp comes from next_code_point, so it is a valid scalar that needs at most 4 bytes.
  int n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
  out.append(buf, static_cast<std::size_t>(n));
}

// Control, format, surrogate, private-use, unassigned and separator characters
// other than the ASCII space are written as escapes.
bool printable(char32_t cp) {
  if (cp == ' ') return true;
  // ASCII below 0x7F is printable from the space upward; 0x7F falls through to the Unicode type
  // and is escaped as a control character.
  if (cp < 0x7F) return cp >= 0x20;
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_message_value(std::string& out, const Field& f) {
  // As the message, a Text value is written bare, without the quotes it gets as a field.
  if (f.kind == Field::Kind::Text)
    out += f.str;
  else
    append_field_value(out, f);
}

}  // namespace

const char* level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enum.
  return "TRACE";
}

void append_float(std::string& out, double v) { append_float_impl(out, v); }
void append_float(std::string& out, float v) { append_float_impl(out, v); }

void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(cp)) {
          append_utf8(out, cp);
        } else {
          char buf[16];
          auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
          out += "\\u{";
          out.append(buf, res.ptr);
          out += '}';
        }
    }
  }
  out += '"';
}

void append_field_value(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Text:
      out += '"';
      out += f.str;
      out += '"';
      break;
    case Field::Kind::Display:
    case Field::Kind::Error:
      out += f.str;
      break;
    case Field::Kind::Debug:
      append_debug_text(out, f.str);
      break;
    case Field::Kind::Signed: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, f.i);
      out.append(buf, res.ptr);
      break;
    }
    case Field::Kind::Unsigned: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, f.u);
      out.append(buf, res.ptr);
      break;
    }
    case Field::Kind::Float:
      append_float(out, f.f);
      break;
    case Field::Kind::Float32:
      // The stored double came from a float, so converting back is exact and yields the float's
      // shorter digits.
      append_float(out, static_cast<float>(f.f));
      break;
    case Field::Kind::Bool:
      out += f.b ? "true" : "false";
      break;
    case Field::Kind::Bytes: {
      out += '[';
      for (std::size_t k = 0; k < f.str.size(); ++k) {
        if (k) out += ' ';
        auto b = static_cast<unsigned char>(f.str[k]);
        // Each byte becomes two hex digits separated by spaces, so bytes 01 and AB give "[01 ab]".
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
      }
      out += ']';
      break;
    }
  }
}

std::string format_event_line(const Event& e) {
  std::string out;
  // The size is only a reserve hint; lines longer than this still grow normally.
  std::size_t guess = 16 + e.target.size() + (e.message ? e.message->size() : 0);
  for (const Field& f : e.fields) guess += f.name.size() + f.str.size() + 8;
  out.reserve(guess);
  out += '[';
  out += level_name(e.level);
  out += "] ";
  out += e.target;
  out += ' ';
  const Field* message_field = nullptr;
  if (e.message) {
    out += *e.message;
  } else {
    for (const Field& f : e.fields)
      if (f.name == "message") {
        message_field = &f;
        break;
      }
    // With no such field nothing is written here, and the first field's leading space follows the
    // space after the target.
    if (message_field) append_message_value(out, *message_field);
  }
  for (const Field& f : e.fields) {
    if (f.name == "message") continue;  // the message is never repeated as a field
    out += ' ';
    out += f.name;
    out += '=';
    append_field_value(out, f);
  }
  return out;
}

}  // namespace stemcard::log
