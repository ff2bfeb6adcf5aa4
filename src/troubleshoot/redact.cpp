#include "troubleshoot/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

#include "build_config.h"
#include "util/json.h"
#include "util/panic.h"

namespace stemcard {
namespace {

enum Rule { kToken, kPem, kName, kHome, kEmail, kRuleCount };

// In the order they run. The name rule's leading word boundary and the home rule's
// \s are spelled as Unicode classes: PCRE2 10.42's UCP \w leaves out marks and
// counts all numbers, and its \s adds U+180E, none of which match Unicode's own
// word and White_Space definitions. Before "name"/"track_name" (word characters)
// a word boundary is exactly "the previous character is not a word character".
constexpr std::array<const char*, kRuleCount> kPatterns = {
    R"(gAAAAA[A-Za-z0-9_=-]{16,})",
    R"((?s)-----BEGIN [A-Z ]+-----.*?-----END [A-Z ]+-----)",
    R"((?<![\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])(name|track_name)="[^"]*")",
    R"(/home/[^/\p{White_Space}]+/)",
    R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})",
};

struct Compiled {
  pcre2_code* code[kRuleCount] = {};
};

const Compiled& compiled() {
  // Compiled once, on first use, read-only afterwards.
  static const Compiled c = [] {
    Compiled out;
    for (int r = 0; r < kRuleCount; ++r) {
      int err = 0;
      PCRE2_SIZE off = 0;
      out.code[r] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[r]), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
      if (!out.code[r]) panic("redaction pattern does not compile");
      pcre2_jit_compile(out.code[r], PCRE2_JIT_COMPLETE);  // interpreter fallback when JIT is unavailable
    }
    return out;
  }();
  return c;
}

// Per-thread scratch space for matches (sized for the largest pattern).
struct MatchData {
  pcre2_match_data* md = pcre2_match_data_create(4, nullptr);
  ~MatchData() { pcre2_match_data_free(md); }
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view replacement(Rule rule, std::string_view match, std::string& scratch) {
  switch (rule) {
    case kToken:
      return "<FERNET_TOKEN>";
    case kPem: {
      std::string_view label = match.substr(11);  // after "-----BEGIN "
      label = label.substr(0, label.find("-----"));
      return label.find("PRIVATE") != std::string_view::npos ? "<PRIVATE_KEY_REDACTED>" : "<PEM_BLOCK>";
    }
    case kName:
      scratch.assign(match.substr(0, match.find('=')));
      scratch += "=<TRACK_NAME>";
      return scratch;
    case kHome:
      return "~/";
    case kEmail:
      if (ascii_iequals(match, build::kSupportEmail)) return match;
      return "<EMAIL>";
    default:
      return match;
  }
}

// Replaces every non-overlapping match, left to right, into out. Returns 1 when
// something was replaced, 0 when the text had no match (out untouched), -1 when
// the engine failed (a match limit, say), so the caller drops the line.
int apply(Rule rule, std::string_view in, std::string& out, pcre2_match_data* md) {
  const pcre2_code* code = compiled().code[rule];
  std::string scratch;
  PCRE2_SIZE pos = 0;
  bool any = false;
  while (pos < in.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), pos, PCRE2_NO_UTF_CHECK, md,
                         nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return -1;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    PCRE2_SIZE start = ov[0], end = ov[1];
    if (end <= start) break;  // none of the patterns matches an empty text
    if (!any) {
      out.clear();
      out.reserve(in.size() + 32);
      any = true;
    }
    out.append(in.substr(pos, start - pos));
    out.append(replacement(rule, in.substr(start, end - start), scratch));
    pos = end;
  }
  if (!any) return 0;
  out.append(in.substr(pos));
  return 1;
}

}  // namespace

std::string redact_line(std::string_view line) {
  if (line.size() > kRedactMaxLineBytes || !is_valid_utf8(line)) return std::string(kLineDroppedText);
  thread_local MatchData scratch;
  if (!scratch.md) return std::string(kLineDroppedText);
  std::string cur(line);
  std::string next;
  for (int r = 0; r < kRuleCount; ++r) {
    int rc = apply(static_cast<Rule>(r), cur, next, scratch.md);
    if (rc < 0) return std::string(kLineDroppedText);
    if (rc > 0) cur.swap(next);
  }
  return cur;
}

}  // namespace stemcard
