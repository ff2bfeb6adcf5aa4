/*
 * Reads the update server's reply strictly and builds the answer the program shows from it.
 * parse_reply parses with a watch that mirrors the nesting in a stack of frames, so a repeated key
 * fails only inside the records that are read. read_api_response and read_version then take typed
 * fields through small checking helpers, and each helper throws ReplyError. build_update_info
 * keeps the versions newer than the current one, newest first, and gives a link only when
 * is_https_link accepts it.
 */
#include "update_checker/reply.h"

#include <curl/curl.h>

#include <memory>

#include "update_checker/version.h"

namespace stemcard::update {

namespace {

// Which record an object or array of the reply is, from where it stands.
enum class Ctx { Response, Versions, Version, Changes, Change, Urls, Other };

// These are the keys the readers below use in each record, and only they are checked for
// duplicates.
bool listed(Ctx c, const std::string& key) {
  switch (c) {
    case Ctx::Response: return key == "success" || key == "allVersions";
    case Ctx::Version: return key == "version" || key == "releaseDate" || key == "changes" || key == "downloadUrls";
    case Ctx::Change: return key == "type" || key == "description";
    case Ctx::Urls: return key == "windows" || key == "mac" || key == "linux";
    default: return false;
  }
}

// Pushed and popped in step with the builder's own levels; key stays empty for arrays.
struct Frame {
  Ctx ctx;
  bool object;
  std::string key;  // the key whose value comes next (objects)
};

// Parses one JSON value with nothing but whitespace after it. A listed key that occurs
// twice in its object fails; unlisted keys are ignored whatever they hold, duplicates too.
Json parse_reply(std::string_view body) {
  // The parser would skip a byte-order mark; the reply must be JSON from its first byte.
  if (body.starts_with("\xEF\xBB\xBF")) throw ReplyError("byte-order mark");
  std::vector<Frame> stack;
  bool duplicate = false;
  // The new level's record follows from its parent frame and that parent's last key. For example,
  // the root object is the response, its allVersions array holds versions and each object in that
  // array is a version. Anything else, and everything below it, is Other.
  auto child_ctx = [&](bool object) {
    if (stack.empty()) return object ? Ctx::Response : Ctx::Other;
    const Frame& p = stack.back();
    if (object) {
      if (p.ctx == Ctx::Versions) return Ctx::Version;
      if (p.ctx == Ctx::Changes) return Ctx::Change;
      if (p.ctx == Ctx::Version && p.key == "downloadUrls") return Ctx::Urls;
    } else {
      if (p.ctx == Ctx::Response && p.key == "allVersions") return Ctx::Versions;
      if (p.ctx == Ctx::Version && p.key == "changes") return Ctx::Changes;
    }
    return Ctx::Other;
  };
  auto watch = [&](Json::parse_event_t ev, const std::string& key, bool repeated) {
    switch (ev) {
      case Json::parse_event_t::object_start: stack.push_back({child_ctx(true), true, {}}); break;
      case Json::parse_event_t::array_start: stack.push_back({child_ctx(false), false, {}}); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!stack.empty()) {
          Frame& f = stack.back();
          f.key = key;
          // The builder has already let the later value replace the earlier one. The error is
          // raised only after parsing, so a body that also fails to parse reports the parse error.
          if (repeated && listed(f.ctx, f.key)) duplicate = true;
        }
        break;
      default: break;
    }
  };
  Json out;
  try {
    out = parse_json(body, watch);
  } catch (const Json::exception& e) {
    throw ReplyError(e.what());
  }
  if (duplicate) throw ReplyError("duplicate field");
  return out;
}

// Gives null only for an absent key; a present JSON null comes back as a value.
const Json* field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json& required(const Json& obj, const char* key) {
  const Json* v = field(obj, key);
  if (!v) throw ReplyError(std::string("missing field ") + key);
  return *v;
}

std::string text(const Json& v) {
  if (!v.is_string()) throw ReplyError("expected a string");
  return v.get<std::string>();
}

// Missing or null: absent.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  const Json* v = field(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return text(*v);
}

const Json& object(const Json& v) {
  if (!v.is_object()) throw ReplyError("expected an object");
  return v;
}

const Json& array(const Json& v) {
  if (!v.is_array()) throw ReplyError("expected an array");
  return v;
}

// A null changes or downloadUrls counts as missing, while an empty changes array gives an empty
// list rather than none. releaseDate and each URL may be missing or null, but anything else must
// be a string.
ApiVersion read_version(const Json& v) {
  object(v);
  ApiVersion out;
  out.version = text(required(v, "version"));
  out.release_date = optional_text(v, "releaseDate");
  if (const Json* c = field(v, "changes"); c && !c->is_null()) {
    out.changes.emplace();
    for (const Json& ch : array(*c)) {
      object(ch);
      out.changes->push_back({text(required(ch, "type")), text(required(ch, "description"))});
    }
  }
  if (const Json* u = field(v, "downloadUrls"); u && !u->is_null()) {
    object(*u);
    out.download_urls = ApiDownloadUrls{optional_text(*u, "windows"), optional_text(*u, "mac"),
                                        optional_text(*u, "linux")};
  }
  return out;
}

std::optional<std::string> linux_link(const ApiVersion& v) {
  if (!v.download_urls || !v.download_urls->linux_url) return std::nullopt;
  // A server (or whoever answers in its place) must not get the desktop to open a file or
  // a custom-scheme link: anything but an absolute https URL counts as no link.
  if (!is_https_link(*v.download_urls->linux_url)) return std::nullopt;
  return v.download_urls->linux_url;
}

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// A root that parses but is not an object fails at object(root). success must be a JSON boolean,
// so 1 or "true" fails.
ApiResponse read_api_response(std::string_view body) {
  Json root = parse_reply(body);
  object(root);
  ApiResponse out;
  const Json& success = required(root, "success");
  if (!success.is_boolean()) throw ReplyError("expected a boolean");
  out.success = success.get<bool>();
  for (const Json& v : array(required(root, "allVersions"))) out.all_versions.push_back(read_version(v));
  return out;
}

Json build_update_info(const ApiResponse& reply, std::string_view current) {
  auto cur = parse_version(current);
  std::vector<const ApiVersion*> newer;
  for (const ApiVersion& v : reply.all_versions) {
    auto t = parse_version(v.version);
    if (t && cur && *t > *cur) newer.push_back(&v);
  }
  sort_versions(newer, [](const ApiVersion* v) -> std::string_view { return v->version; });

  Json entries = Json::array();
  for (const ApiVersion* v : newer) {
    Json fresh = Json::array(), fix = Json::array(), other = Json::array();
    if (v->changes) {
      for (const ApiChange& c : *v->changes) {
        // Grouped by exact type text, keeping the server's order within each group.
        if (c.type == "new") fresh.push_back(c.description);
        else if (c.type == "fix") fix.push_back(c.description);
        else other.push_back(c.description);
      }
    }
    Json e = Json::object();
    e["version"] = v->version;
    e["release_date"] = v->release_date.value_or("");
    e["new_changes"] = std::move(fresh);
    e["fix_changes"] = std::move(fix);
    e["other_changes"] = std::move(other);
    e["download_url"] = opt(linux_link(*v));
    entries.push_back(std::move(e));
  }

  Json info = Json::object();
  info["current_version"] = std::string(current);
  info["update_available"] = !newer.empty();
  // With nothing newer, the current version stands as latest and the top-level link is null.
  info["latest_version"] = newer.empty() ? std::string(current) : newer.front()->version;
  info["download_url"] = newer.empty() ? Json(nullptr) : opt(linux_link(*newer.front()));
  info["new_versions"] = std::move(entries);
  return info;
}

bool is_https_link(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return false;
  std::string s(url);
  // The URL is parsed with no flags, so no default scheme is assumed and a text that is not an
  // absolute URL fails here.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  // The && chain stops at the first failed get, so scheme and host are read only once set. The
  // host must not be empty.
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
            *host != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

}  // namespace stemcard::update
