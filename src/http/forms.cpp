#include "http/forms.h"

#include "common/strings.h"

#include <string.h>  // memmem: linear-time search, so hostile bodies cannot make delimiter scans quadratic

#include <optional>
#include <unordered_map>

#include "http/url.h"

namespace http {

namespace {

using strings::iequals;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) { return strings::trim(s, " \t\r\n"); }

size_t findBytes(std::string_view hay, size_t from, std::string_view needle) {
  // An empty view may have no data pointer at all, which memmem must not be given.
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  if (!p) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(p) - hay.data());
}

// ---- header parameters (Content-Type, Content-Disposition) ----

bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

struct HeaderValue {
  std::string type;  // lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased

  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads `type; name=value; name="quoted \" value"`. Lenient: bare words are skipped and an
// unclosed quote ends the list instead of failing, since the callers only look for a few names.
HeaderValue parseHeaderValue(std::string_view s) {
  HeaderValue out;
  size_t semi = s.find(';');
  out.type = lower(trim(s.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? s.size() : semi + 1;
  while (i < s.size()) {
    while (i < s.size() && (isBlank(s[i]) || s[i] == ';')) ++i;
    size_t nameStart = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    if (i >= s.size()) break;
    if (s[i] == ';') continue;  // a bare word: nothing to keep, the next parameter may matter
    std::string name = lower(trim(s.substr(nameStart, i - nameStart)));
    ++i;  // '='
    while (i < s.size() && isBlank(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Only tspecials are escaped; a lone backslash (a Windows path, say) stays.
        if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
          value.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        value.push_back(c);
        ++i;
      }
      if (!closed) break;
    } else {
      size_t vStart = i;
      while (i < s.size() && s[i] != ';') ++i;
      value = std::string(trim(s.substr(vStart, i - vStart)));
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// filename*=UTF-8''na%C3%AFve.txt: only the charsets every client means by it are accepted.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  if (!iequals(charset, "utf-8") && !iequals(charset, "us-ascii")) return std::nullopt;
  std::string out;
  if (!percentDecode(v.substr(q2 + 1), out, false)) return std::nullopt;
  return out;
}

// ---- multipart ----

constexpr size_t kMaxBoundary = 256;
// Tiny parts cost far more memory as map entries than as body bytes; a real form never has
// this many, so a body that does is refused rather than expanded.
constexpr size_t kMaxParts = 10000;

struct Part {
  std::string disposition;
  std::string contentType;
  bool hasContentType = false;
  std::string_view content;
};

Error errTruncated() { return errors::New("multipart: unexpected end of body"); }

// At `pos` the body holds "--boundary". Returns the position after the delimiter line, or npos
// when the text there is not a delimiter (content that merely starts like one). Sets `final` for
// the closing "--boundary--".
size_t afterDelimiter(std::string_view body, size_t pos, size_t dashLen, bool& final, bool& truncated) {
  final = false;
  truncated = false;
  size_t i = pos + dashLen;
  if (body.substr(i, 2) == "--") {
    final = true;
    return i + 2;
  }
  while (i < body.size() && isBlank(body[i])) ++i;
  if (i >= body.size()) {
    truncated = true;
    return std::string_view::npos;
  }
  if (body[i] == '\n') return i + 1;
  if (body[i] == '\r') {
    if (i + 1 >= body.size()) {
      truncated = true;
      return std::string_view::npos;
    }
    if (body[i + 1] == '\n') return i + 2;
  }
  return std::string_view::npos;
}

// Parses the header block starting at `pos`; on success `pos` is the start of the content.
Error parsePartHeaders(std::string_view body, size_t& pos, Part& part) {
  std::string* last = nullptr;  // the header a folded line continues; null before the first
  bool any = false;
  bool sawDisposition = false;
  while (true) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return errTruncated();
    std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};
    if (isBlank(line.front())) {
      if (!any) return errors::New("multipart: malformed header line");
      if (last) {
        last->push_back(' ');
        last->append(trim(line));
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return errors::New("multipart: malformed header line");
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    any = true;
    last = nullptr;
    if (iequals(name, "Content-Disposition") && !sawDisposition) {
      part.disposition.assign(value);
      sawDisposition = true;
      last = &part.disposition;
    } else if (iequals(name, "Content-Type") && !part.hasContentType) {
      part.contentType.assign(value);
      part.hasContentType = true;
      last = &part.contentType;
    }
  }
}

void appendValue(Map& form, std::string name, std::string value) {
  auto it = form.find(name);
  if (it == form.end()) {
    form.emplace(std::move(name), HostValue(std::move(value)));
    return;
  }
  HostValue& slot = it->second;
  if (auto* arr = slot.getIf<StringArray>()) {
    arr->push_back(std::move(value));
  } else if (auto* s = slot.getIf<std::string>()) {
    StringArray both;
    both.reserve(2);
    both.push_back(std::move(*s));
    both.push_back(std::move(value));
    slot = HostValue(std::move(both));
  } else {
    slot = HostValue(std::move(value));
  }
}

constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
  HeaderValue hv = parseHeaderValue(contentType);
  if (hv.type != "multipart/form-data") return {};
  const std::string* b = hv.param("boundary");
  return b ? *b : std::string();
}

Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return errors::New("multipart: missing boundary");
  if (boundary.size() > kMaxBoundary) return errors::New("multipart: boundary too long");
  std::string dash = "--";
  dash.append(boundary);
  std::string nlDash = "\n" + dash;

  // The first delimiter: at the very start, or after a preamble on a line of its own.
  size_t pos = std::string_view::npos;
  bool final = false, truncated = false;
  size_t next = std::string_view::npos;
  if (body.substr(0, dash.size()) == dash) {
    next = afterDelimiter(body, 0, dash.size(), final, truncated);
    if (next != std::string_view::npos) pos = 0;
  }
  for (size_t from = 0; pos == std::string_view::npos;) {
    if (truncated) return errTruncated();
    size_t at = findBytes(body, from, nlDash);
    if (at == std::string_view::npos) return errors::New("multipart: boundary not found in body");
    next = afterDelimiter(body, at + 1, dash.size(), final, truncated);
    if (next != std::string_view::npos) pos = at + 1;
    from = at + 1;
  }

  MultipartForm form;
  for (size_t parts = 0; !final; ++parts) {
    if (parts == kMaxParts) return errors::New("multipart: too many parts");
    Part part;
    size_t contentStart = next;
    if (Error err = parsePartHeaders(body, contentStart, part)) return err;
    // The delimiter that ends this part; the line break before it belongs to the delimiter.
    size_t end = std::string_view::npos;
    for (size_t from = contentStart - 1;;) {
      size_t at = findBytes(body, from, nlDash);
      if (at == std::string_view::npos) return errTruncated();
      next = afterDelimiter(body, at + 1, dash.size(), final, truncated);
      if (next != std::string_view::npos) {
        end = at;
        break;
      }
      if (truncated) return errTruncated();
      from = at + 1;
    }
    size_t contentEnd = end < contentStart ? contentStart : end;
    if (contentEnd > contentStart && body[contentEnd - 1] == '\r') --contentEnd;
    part.content = body.substr(contentStart, contentEnd - contentStart);

    HeaderValue disp = parseHeaderValue(part.disposition);
    if (disp.type != "form-data") continue;
    const std::string* name = disp.param("name");
    if (!name || name->empty()) continue;
    std::string filename;
    if (const std::string* ext = disp.param("filename*")) {
      if (auto decoded = decodeExtendedValue(*ext)) filename = std::move(*decoded);
    }
    if (filename.empty()) {
      if (const std::string* fn = disp.param("filename")) filename = *fn;
    }
    if (filename.empty()) {
      form.values.emplace_back(*name, std::string(part.content));
    } else {
      UploadedFile f;
      f.field = *name;
      f.filename = std::move(filename);
      f.contentType = std::move(part.contentType);
      f.size = part.content.size();
      f.content.assign(part.content);
      form.files.push_back(std::move(f));
    }
  }
  return form;
}

std::string_view getMimeType(std::string_view filename) {
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = filename.substr(dot);
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

Map fileInfoToMap(const UploadedFile& file) {
  Map m;
  m.emplace("filename", HostValue(file.filename));
  m.emplace("size", HostValue(static_cast<int64_t>(file.size)));
  m.emplace("mimetype", HostValue(file.contentType.empty() ? std::string(getMimeType(file.filename))
                                                           : file.contentType));
  // Without the bytes an upload form is of no use to a handler.
  m.emplace("content", HostValue(file.content));
  return m;
}

Result<Map> parseMultipartForm(const Request& req) {
  std::string_view ct = req.header("Content-Type").value_or(std::string_view());
  std::string boundary = MultipartBoundary(ct);
  if (boundary.empty()) return errors::New("multipart: no boundary in Content-Type");
  Result<MultipartForm> parsed = ParseMultipart(req.body, boundary);
  if (!parsed.ok()) return parsed.error();
  MultipartForm& mf = *parsed;

  Map form;
  for (auto& [name, value] : mf.values) appendValue(form, std::move(name), std::move(value));

  if (!mf.files.empty()) {
    // Group by field, keeping the order in which the files arrived.
    std::vector<std::pair<std::string_view, std::vector<const UploadedFile*>>> groups;
    std::unordered_map<std::string_view, size_t> index;
    for (const UploadedFile& f : mf.files) {
      auto [it, inserted] = index.emplace(f.field, groups.size());
      if (inserted) groups.emplace_back(f.field, std::vector<const UploadedFile*>{});
      groups[it->second].second.push_back(&f);
    }
    Map files;
    for (const auto& [field, list] : groups) {
      if (list.size() == 1) {
        files.emplace(std::string(field), HostValue(fileInfoToMap(*list.front())));
      } else {
        MapArray arr;
        arr.reserve(list.size());
        for (const UploadedFile* f : list) arr.push_back(fileInfoToMap(*f));
        files.emplace(std::string(field), HostValue(std::move(arr)));
      }
    }
    form.insert_or_assign("_files", HostValue(std::move(files)));
  }
  return form;
}

Result<Map> ParseForm(const Request& req) {
  std::string_view ct = req.header("Content-Type").value_or(std::string_view());
  if (ct.find("multipart/form-data") != std::string_view::npos) return parseMultipartForm(req);
  // Media types are case-insensitive; this matches how the request context reads body arguments.
  if (ct.size() < kURLEncoded.size() || !iequals(ct.substr(0, kURLEncoded.size()), kURLEncoded)) return Map();
  Map form;
  forEachURLEncoded(req.body, [&](const std::string& name, const std::string& value) {
    appendValue(form, name, value);
  });
  return form;
}

}  // namespace http
