/*
 * Tests how multipart form bodies become a map of fields and files, along with the media type
 * guess and the reading of the boundary. Small builders turn part descriptions into a body and a
 * request; most tests pass that to ParseForm and compare the result with a map written by hand,
 * while the damage and limit tests call ParseMultipart directly. Expected files are built by one
 * helper, so the shape of a file entry is fixed in a single place. The tests share only these
 * helpers and constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "http/forms.h"

namespace {

// One part: its header lines (without line ends) and its content.
struct PartSpec {
  // Each entry is a complete header line. It is written as given, so tests can supply odd
  // spellings or leave out the name.
  std::vector<std::string> headers;
  // Copied into the body byte for byte, so it may hold NULs, line breaks or text that resembles a
  // delimiter.
  std::string content;
};

// The name goes between the quotes without escaping, so it must not contain a quote or a
// backslash. Tests that need those write the header line themselves.
PartSpec field(const std::string& name, const std::string& value) {
  return {{"Content-Disposition: form-data; name=\"" + name + "\""}, value};
}

// An empty contentType adds no Content-Type header, which leaves the type to be guessed from the
// filename. An empty filename is still written as filename="", the form a browser sends when no
// file was chosen.
PartSpec file(const std::string& name, const std::string& filename, const std::string& content,
              const std::string& contentType = "") {
  PartSpec p{{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\""},
             content};
  if (!contentType.empty()) p.headers.push_back("Content-Type: " + contentType);
  return p;
}

// Writes the parts in order, then the closing delimiter. With boundary b, one part becomes "--b",
// its headers, a blank line, the content and "--b--", each followed by nl. An empty list gives
// only the closing line. Passing "\n" as nl produces a body without carriage returns.
std::string multipartBody(const std::string& boundary, const std::vector<PartSpec>& parts,
                          const std::string& nl = "\r\n") {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + nl;
    for (const auto& h : p.headers) body += h + nl;
    body += nl;
    body += p.content;
    // This line end belongs to the delimiter that follows, not to the content. The parser has to
    // remove exactly one, which is why a value that itself ends in a line break must come back
    // with it.
    body += nl;
  }
  body += "--" + boundary + "--" + nl;
  return body;
}

// The content type is taken as given and not checked against the body, so tests can pair a body
// with a wrong or missing boundary.
http::Request multipartRequest(const std::string& contentType, std::string body) {
  http::Request r;
  r.method = "POST";
  r.path = "/upload";
  r.uri = "/upload";
  r.headers.emplace_back("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

// The boundary itself begins with four dashes, so its delimiter lines begin with six, and a parser
// that skipped a run of dashes would miss it.
constexpr const char* kBoundary = "----QuillmireFormBoundary7MA4YWxk";

// For tests about the parts alone: the header and the body always use the same boundary here.
http::Request multipartRequest(const std::vector<PartSpec>& parts) {
  return multipartRequest(std::string("multipart/form-data; boundary=") + kBoundary,
                          multipartBody(kBoundary, parts));
}

// The entry ParseForm and fileInfoToMap are expected to produce for one file. The size is derived
// from the content and stored as int64_t, so a wrong size in a result fails the comparison of the
// maps.
Map fileDesc(const std::string& filename, const std::string& content, const std::string& mimetype) {
  return Map{{"filename", HostValue(filename)},
             {"size", HostValue(static_cast<int64_t>(content.size()))},
             {"mimetype", HostValue(mimetype)},
             {"content", HostValue(content)}};
}

// Text for failure messages. The value is read only after ok() holds, so a failed result prints
// its error instead.
std::string show(const Result<Map>& r) {
  return r.ok() ? fmt::format("{}", HostValue(*r)) : "error: " + r.error().text();
}

}  // namespace

// Only the text after the last dot counts: x.exe.png is an image and x.png.exe is not. Nothing
// needs to come before the dot, and names without a known extension fall back to
// application/octet-stream.
TEST(GetMimeType, ByExtension) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"a.pdf", "application/pdf"},
      {"a.svg", "image/svg+xml"},
      {".png", "image/png"},
      {"x.exe.png", "image/png"},
      {"photo.PNG", "application/octet-stream"},  // compared exactly
      {"a.Jpg", "application/octet-stream"},
      {"x.png.exe", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::getMimeType(c.name), c.want) << c.name;
}

TEST(FileInfoToMap, OwnContentTypeWinsOverGuess) {
  // The sent type text/csv is kept although the name ends in .png. The second case has no type of
  // its own, so the name decides.
  EXPECT_EQ(http::fileInfoToMap({"f", "data.png", "text/csv", 3, "a,b"}), fileDesc("data.png", "a,b", "text/csv"));
  EXPECT_EQ(http::fileInfoToMap({"f", "data.png", "", 0, ""}), fileDesc("data.png", "", "image/png"));
}

TEST(ParseForm, MultipartFieldsAndOneFile) {
  std::string content = "\x89PNG\r\n\x1a\n binary";
  // The explicit length of 6 is needed because the string starts with a NUL and would otherwise be
  // empty. It also places a line break and two dashes, the beginning of a delimiter, inside the
  // content.
  content.append(std::string("\0\r\n--\0", 6));  // NULs, line breaks and dashes inside the content
  auto got = http::ParseForm(multipartRequest({field("title", "Holiday"), file("avatar", "photo.PNG", content)}));
  ASSERT_TRUE(got.ok()) << show(got);
  // The files sit under _files, keyed by field name, beside the plain fields. photo.PNG gets the
  // general type because extensions are compared with their case.
  Map want{
      {"title", HostValue("Holiday")},
      {"_files", HostValue(Map{{"avatar", HostValue(fileDesc("photo.PNG", content, "application/octet-stream"))}})},
  };
  EXPECT_EQ(HostValue(*got), HostValue(want)) << show(got);
}

TEST(ParseForm, MultipartSeveralFilesInOneFieldKeepOrder) {
  // The two docs files are separated by another field, so they have to be gathered by name and not
  // just because they are neighbours.
  auto got = http::ParseForm(multipartRequest({
      file("docs", "b.pdf", "12345", "application/x-custom"),
      field("note", "x"),
      file("docs", "a.gif", "123"),
      file("single", "s.svg", ""),
  }));
  ASSERT_TRUE(got.ok()) << show(got);
  const auto& files = got->at("_files").get<Map>();
  ASSERT_EQ(files.size(), 2u);
  // Two files under one name become an array in body order, while a single file stays a plain map
  // and is not wrapped in an array of one.
  EXPECT_EQ(files.at("docs"), HostValue(MapArray{fileDesc("b.pdf", "12345", "application/x-custom"),
                                                 fileDesc("a.gif", "123", "image/gif")}));
  EXPECT_EQ(files.at("single"), HostValue(fileDesc("s.svg", "", "image/svg+xml")));
  // A plain field between files stays at the top level and does not end up under _files.
  EXPECT_EQ(got->at("note"), HostValue("x"));
}

// Covers parts that carry no file. In the look-alike case the boundary appears once in the middle
// of a line and once at the start of a line but followed by X; neither ends the part, so the whole
// text must come back unchanged.
TEST(ParseForm, MultipartFieldTable) {
  struct Case {
    const char* name;
    std::vector<PartSpec> parts;
    Map want;
  } cases[] = {
      {"no files gives no _files entry", {field("a", "1"), field("b", "two words")},
       Map{{"a", HostValue("1")}, {"b", HostValue("two words")}}},
      {"repeated fields become an array in order", {field("tag", "x"), field("other", "o"), field("tag", "y"), field("tag", "z")},
       Map{{"tag", HostValue(StringArray{"x", "y", "z"})}, {"other", HostValue("o")}}},
      {"empty value", {field("empty", "")}, Map{{"empty", HostValue("")}}},
      {"multi-line value kept exactly", {field("text", "line1\r\nline2\n\r\n")},
       Map{{"text", HostValue("line1\r\nline2\n\r\n")}}},
      {"boundary look-alikes inside content",
       {field("t", std::string("a--") + kBoundary + "\r\n--" + kBoundary + "X\r\nend")},
       Map{{"t", HostValue(std::string("a--") + kBoundary + "\r\n--" + kBoundary + "X\r\nend")}}},
      {"parts without a name are skipped",
       {PartSpec{{"Content-Disposition: form-data"}, "lost"}, PartSpec{{"Content-Type: text/plain"}, "lost too"},
        PartSpec{{"Content-Disposition: attachment; name=\"att\""}, "not form data"},
        PartSpec{{"Content-Disposition: form-data; name=\"\""}, "empty name"}, field("kept", "1")},
       Map{{"kept", HostValue("1")}}},
      {"no parts at all", {}, Map{}},
      {"a field named _files is replaced only when files exist", {field("_files", "spoof")},
       Map{{"_files", HostValue("spoof")}}},
      {"empty filename is a plain field (browser without a chosen file)",
       {file("avatar", "", "", "application/octet-stream")}, Map{{"avatar", HostValue("")}}},
      {"header names are case-insensitive, parameters unquoted",
       {PartSpec{{"content-disposition: FORM-DATA; NAME=plain"}, "v"}}, Map{{"plain", HostValue("v")}}},
  };
  for (const auto& c : cases) {
    auto got = http::ParseForm(multipartRequest(c.parts));
    ASSERT_TRUE(got.ok()) << c.name << ": " << show(got);
    // Whole maps are compared, so an extra entry fails as well, such as an empty _files or a part
    // that should have been skipped.
    EXPECT_EQ(HostValue(*got), HostValue(c.want)) << c.name << ": " << show(got);
  }
}

TEST(ParseForm, MultipartFilesReplaceFieldNamedFiles) {
  auto got = http::ParseForm(multipartRequest({field("_files", "spoof"), file("up", "a.png", "xy")}));
  ASSERT_TRUE(got.ok()) << show(got);
  // The field's value "spoof" is gone altogether: the map of files takes its place and is not
  // merged with it, so a client cannot pass off text as an upload beside a real one.
  EXPECT_EQ(got->at("_files"), HostValue(Map{{"up", HostValue(fileDesc("a.png", "xy", "image/png"))}}));
}

// A backslash before a quote is an escape, but the ones in a Windows path are kept. A UTF-8
// filename* is percent-decoded and wins over filename, while one in another charset is ignored and
// the plain name stands. A parameter without an equals sign is skipped.
TEST(ParseForm, MultipartFileNames) {
  struct Case {
    const char* disposition;
    const char* wantName;
    // Guessed from the name that was finally chosen: with fallback.jpg and real.png both present,
    // the type must be image/png.
    const char* wantType;
  } cases[] = {
      {R"(form-data; name="f"; filename="a\"b.png")", "a\"b.png", "image/png"},
      {R"(form-data; name="f"; filename="C:\Users\me\x.gif")", "C:\\Users\\me\\x.gif", "image/gif"},
      {R"(form-data; name="f"; filename="semi;colon.pdf")", "semi;colon.pdf", "application/pdf"},
      {R"(form-data; name="f"; filename*=UTF-8''na%C3%AFve.pdf)", "na\xC3\xAFve.pdf", "application/pdf"},
      {R"(form-data; name="f"; filename="fallback.jpg"; filename*=utf-8''real.png)", "real.png", "image/png"},
      {R"(form-data; name="f"; filename="kept.jpg"; filename*=koi8-r''x.png)", "kept.jpg", "image/jpeg"},
      {R"(form-data; name="f"; filename=bare.svg)", "bare.svg", "image/svg+xml"},
      {R"(form-data; junk; name="f"; filename="after-junk.png")", "after-junk.png", "image/png"},
  };
  for (const auto& c : cases) {
    // The part carries no Content-Type of its own, so the expected type depends on the parsed name
    // alone.
    auto got = http::ParseForm(multipartRequest({PartSpec{{std::string("Content-Disposition: ") + c.disposition}, "abc"}}));
    ASSERT_TRUE(got.ok()) << c.disposition << ": " << show(got);
    EXPECT_EQ(got->at("_files").get<Map>().at("f"), HostValue(fileDesc(c.wantName, "abc", c.wantType))) << c.disposition;
  }
}

// Varies what surrounds the parts: line ends, text before the first and after the last delimiter,
// the spelling of the boundary parameter, blanks after a delimiter, and folded headers. These
// bodies must parse without an error, even when the result is an empty map.
TEST(ParseForm, MultipartBodyShapes) {
  const std::string b = "xyz";
  struct Case {
    const char* name;
    std::string contentType;
    // Written out by hand where multipartBody cannot produce the shape, such as trailing blanks on
    // a delimiter line or a missing final line end.
    std::string body;
    Map want;
  } cases[] = {
      {"LF-only line ends", "multipart/form-data; boundary=xyz",
       multipartBody(b, {field("a", "1"), file("f", "x.png", "1234")}, "\n"),
       Map{{"a", HostValue("1")}, {"_files", HostValue(Map{{"f", HostValue(fileDesc("x.png", "1234", "image/png"))}})}}},
      {"preamble and epilogue ignored", "multipart/form-data; boundary=xyz",
       "This is a preamble\r\n--not-it\r\n" + multipartBody(b, {field("a", "1")}) + "epilogue --xyz\r\n",
       Map{{"a", HostValue("1")}}},
      {"quoted boundary with special characters", "multipart/form-data; boundary=\"a:b;c=d\"",
       multipartBody("a:b;c=d", {field("k", "v")}), Map{{"k", HostValue("v")}}},
      {"boundary parameter among others", "multipart/form-data; charset=utf-8; BOUNDARY=xyz",
       multipartBody(b, {field("k", "v")}), Map{{"k", HostValue("v")}}},
      {"blanks after the delimiter", "multipart/form-data; boundary=xyz",
       "--xyz  \r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--xyz--",
       Map{{"k", HostValue("v")}}},
      {"folded header line", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\nv\r\n--xyz--\r\n",
       Map{{"folded", HostValue("v")}}},
      {"only the closing delimiter", "multipart/form-data; boundary=xyz", "--xyz--\r\n", Map{}},
      // Capitalised media type: not recognised as multipart, and not URL-encoded either.
      {"capitalised media type is not multipart", "Multipart/Form-Data; boundary=xyz",
       multipartBody(b, {field("a", "1")}), Map{}},
  };
  for (const auto& c : cases) {
    auto got = http::ParseForm(multipartRequest(c.contentType, c.body));
    ASSERT_TRUE(got.ok()) << c.name << ": " << show(got);
    EXPECT_EQ(HostValue(*got), HostValue(c.want)) << c.name << ": " << show(got);
  }
}

// These inputs must be refused as a whole; fields read before the damage are not returned as a
// partial form.
TEST(ParseForm, MalformedMultipartIsAnError) {
  const std::string ct = "multipart/form-data; boundary=xyz";
  // The cases with a wrong header use this body unchanged, and two others cut it: one just before
  // the closing delimiter, one after "da" of the file's "data". That cut relies on the content
  // being the last place where "data" occurs.
  const std::string good = multipartBody("xyz", {field("a", "1"), file("f", "x.png", "data")});
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"no boundary parameter", "multipart/form-data", good},
      {"empty boundary parameter", "multipart/form-data; boundary=", good},
      {"multipart mentioned in another media type", "text/plain; note=multipart/form-data; boundary=xyz", good},
      {"wrong boundary", "multipart/form-data; boundary=abc", good},
      {"boundary only as a prefix of the real one", "multipart/form-data; boundary=xy", good},
      {"empty body", ct, ""},
      {"body without any delimiter", ct, "a=1&b=2"},
      {"no closing delimiter", ct, good.substr(0, good.rfind("--xyz--"))},
      {"cut inside the content", ct, good.substr(0, good.rfind("data") + 2)},
      {"cut inside the part headers", ct, "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"cut right after the first delimiter", ct, "--xyz"},
      {"headers without the blank line", ct, "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n--xyz--\r\n"},
      {"header line without a colon", ct, "--xyz\r\nContent-Disposition form-data; name=\"a\"\r\n\r\n1\r\n--xyz--\r\n"},
      {"continuation line before any header", ct, "--xyz\r\n name=\"a\"\r\n\r\n1\r\n--xyz--\r\n"},
      {"overlong boundary", "multipart/form-data; boundary=" + std::string(300, 'q'),
       multipartBody(std::string(300, 'q'), {field("a", "1")})},
  };
  // In the overlong case header and body agree on the 300-character boundary, so its length is the
  // only thing left to object to.
  for (const auto& c : cases) {
    auto got = http::ParseForm(multipartRequest(c.contentType, c.body));
    EXPECT_FALSE(got.ok()) << c.name << ": " << show(got);
    if (!got.ok()) {
      // A failure must also say something, since an error with empty text would tell the caller
      // nothing.
      EXPECT_FALSE(got.error().text().empty()) << c.name;
    }
  }
  // The well-formed body itself parses, so the cases above fail for the reason they name.
  auto ok = http::ParseForm(multipartRequest(ct, good));
  ASSERT_TRUE(ok.ok()) << show(ok);
  EXPECT_EQ(ok->at("a"), HostValue("1"));
}

TEST(ParseMultipart, EveryPrefixOfABodyIsHandled) {
  // Cutting a valid body anywhere must give an error or a clean result, never a crash.
  const std::string body = multipartBody("b0", {field("a", "1"), file("f", "x.png", "\r\n--b0x\r\n"), field("a", "2")});
  size_t errorsSeen = 0;
  // The full body is left out here and checked separately below. The final line end is optional:
  // the closing "--b0--" is followed by two bytes, so the prefixes one and two bytes short of the
  // full body parse, and the number of errors is the body size minus two.
  for (size_t n = 0; n < body.size(); ++n) {
    auto got = http::ParseMultipart(std::string_view(body).substr(0, n), "b0");
    if (!got.ok()) ++errorsSeen;
  }
  // Everything short of the closing "--b0--" is truncated.
  EXPECT_EQ(errorsSeen, body.rfind("--b0--") + std::string("--b0--").size());
  // An empty view without any data behind it (no pointer for the byte search).
  EXPECT_FALSE(http::ParseMultipart(std::string_view(), "b0").ok());
  auto full = http::ParseMultipart(body, "b0");
  ASSERT_TRUE(full.ok());
  // Repeated names stay separate entries in body order at this level; ParseForm is what turns them
  // into an array.
  EXPECT_EQ(full->values, (http::Args{{"a", "1"}, {"a", "2"}}));
  ASSERT_EQ(full->files.size(), 1u);
  // Nine bytes: the look-alike line of five and the two line breaks around it, which belong to the
  // content.
  EXPECT_EQ(full->files[0].size, std::string("\r\n--b0x\r\n").size());
}

// The limit is 10000 parts, inclusive. It counts parts and not distinct names, as all of them here
// are called f.
TEST(ParseMultipart, PartCountIsBounded) {
  auto body = [](size_t n) {
    std::vector<PartSpec> parts(n, field("f", "v"));
    return multipartBody("b", parts);
  };
  auto atLimit = http::ParseMultipart(body(10000), "b");
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().text();
  EXPECT_EQ(atLimit->values.size(), 10000u);
  // One part more makes the whole body an error; the result is not cut off at the limit.
  EXPECT_FALSE(http::ParseMultipart(body(10001), "b").ok());
}

// An empty string stands for no usable boundary, whether the parameter is missing or the media
// type is not multipart/form-data. Quotes are removed and the blank inside them is kept.
TEST(MultipartBoundary, FromContentType) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"q u\"", "q u"},
      {"multipart/form-data; charset=utf-8; boundary=z9", "z9"},
      {"multipart/form-data", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"text/plain; boundary=abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::MultipartBoundary(c.in), c.want) << c.in;
}

TEST(ParseMultipart, DamagedBodiesNeverOverrun) {
  // Flip, drop and duplicate bytes of a valid body; every outcome must be an error or a form
  // whose values and files fit inside the body that was given.
  const std::string body = multipartBody("bnd", {field("a", "1"), file("f", "x.png", "payload\r\n--bn"),
                                                 field("b", ""), file("f", "y.gif", "")});
  // The seed is fixed, so each run produces the same 3000 bodies and a failure can be repeated.
  std::mt19937 gen(12345);
  // Made of characters that have a meaning in delimiters and headers, plus the letters of the
  // boundary, so a replaced byte is likely to change the structure and not just a value.
  const char alphabet[] = "-\r\n\"; =:abndfx";
  size_t parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = body;
    int edits = 1 + static_cast<int>(gen() % 4);
    // The check for an empty string protects the remainder below, since dividing by a size of zero
    // is undefined.
    for (int e = 0; e < edits && !damaged.empty(); ++e) {
      size_t at = gen() % damaged.size();
      switch (gen() % 3) {
        // The array's size includes the terminating NUL; subtracting one keeps it out of the
        // choice.
        case 0: damaged[at] = alphabet[gen() % (sizeof alphabet - 1)]; break;
        // Removes up to eight bytes; erase stops at the end of the string when fewer are left.
        case 1: damaged.erase(at, 1 + gen() % 8); break;
        // Repeats up to eight bytes in place. substr returns a copy, so inserting into the same
        // string does not disturb its source.
        default: damaged.insert(at, damaged.substr(at, 1 + gen() % 8)); break;
      }
    }
    auto got = http::ParseMultipart(damaged, "bnd");
    // An error is a fine outcome for a damaged body; only accepted ones are measured.
    if (!got.ok()) continue;
    ++parsed;
    size_t total = 0;
    for (const auto& [k, v] : got->values) total += k.size() + v.size();
    for (const auto& f : got->files) total += f.size;
    // Names, values and files are separate stretches of the input, so their sizes together cannot
    // exceed it. A larger sum would mean that a part reached past its end or was counted twice.
    EXPECT_LE(total, damaged.size()) << text::quote(damaged);
  }
  EXPECT_GT(parsed, 0u);  // some damage (inside contents) still leaves a valid body
}
