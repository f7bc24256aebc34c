// The multipart scanner on a table of bodies: each is scanned whole, split
// in two at every offset, and fed byte by byte (with and without gathering
// small chunks), and every way must report the same events. Where the byte
// rules read every part, the events must also be what the whole-body walk
// finds.
#include "parse/scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/scan_record.h"

namespace pallun {
namespace {

using reference::Recorded;
using reference::RecordingSink;

ByteSpan Span(const std::string& body) { return {reinterpret_cast<const unsigned char*>(body.data()), body.size()}; }

Recorded ScanWhole(const std::string& body, Scanner::Options options = {}) {
  RecordingSink sink;
  sink.body = Span(body);
  Scanner scanner(sink, options);
  scanner.FeedLast(Span(body));
  EXPECT_FALSE(sink.piece_outside_body) << "a data piece of a body fed whole is not a view into it";
  return sink.recorded;
}

// The body in chunks of the given sizes (the last one repeated).
Recorded ScanInChunks(const std::string& body, const std::vector<std::size_t>& sizes, Scanner::Options options) {
  RecordingSink sink;
  Scanner scanner(sink, options);
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t size = std::min(sizes[std::min(i, sizes.size() - 1)], body.size() - at);
    scanner.Feed(Span(body).subspan(at, size));
    at += size;
  }
  scanner.Finish();
  return sink.recorded;
}

const char* StageName(ScanStage stage) {
  switch (stage) {
    case ScanStage::kName:
      return "name";
    case ScanStage::kFileName:
      return "filename";
    case ScanStage::kHeaderEnd:
      return "headerend";
    case ScanStage::kData:
      return "data";
    case ScanStage::kNoDelimiter:
      return "nodelimiter";
    case ScanStage::kTooLong:
      return "toolong";
  }
  return "?";
}

// "text t=hi | file f(a.txt)=abc | fail:data": each part whose header was
// reported, by its name and client file name without their keys and quotes;
// "*" marks a part read by the disposition reader, "..." one that did not end.
std::string Describe(const Recorded& recorded) {
  std::ostringstream out;
  const char* separator = "";
  for (const auto& part : recorded.parts) {
    if (!part.header) continue;
    auto inner = [](const std::string& run, std::size_t key) {
      std::string text = run.size() >= key ? run.substr(key) : run;
      if (!text.empty() && text.back() == '"') text.pop_back();
      return text;
    };
    const bool read = part.road == HeaderRoad::kDisposition;
    out << separator << (read ? "*" : "") << (part.file ? "file " : "text ")
        << (read ? part.name : inner(part.name, 8));
    if (part.file) out << "(" << (read ? part.client : inner(part.client, 10)) << ")";
    out << "=" << part.data << (part.ended ? "" : "...");
    separator = " | ";
  }
  if (recorded.failed) out << separator << "fail:" << StageName(*recorded.failed);
  return out.str();
}

// The data a part gave before it failed depends on how the body arrived:
// it is left out where scans fed differently are compared.
Recorded WithoutFailedData(Recorded recorded) {
  if (recorded.failed && !recorded.parts.empty()) recorded.parts.back().data.clear();
  return recorded;
}

Recorded ScanInChunksOk(const std::string& body, const std::vector<std::size_t>& sizes, Scanner::Options options) {
  return WithoutFailedData(ScanInChunks(body, sizes, options));
}

// Scans `body` every way and checks they agree; returns the whole scan.
Recorded ScanEveryWay(const std::string& body, Scanner::Options options = {}) {
  Recorded whole = WithoutFailedData(ScanWhole(body, options));
  Scanner::Options ungathered = options;
  ungathered.gather = 0;
  EXPECT_EQ(ScanInChunksOk(body, {1}, ungathered), whole) << "byte by byte";
  EXPECT_EQ(ScanInChunksOk(body, {1}, options), whole) << "byte by byte, gathered";
  EXPECT_EQ(ScanInChunksOk(body, {body.size() + 1}, ungathered), whole) << "one chunk and Finish";
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    EXPECT_EQ(ScanInChunksOk(body, {cut, body.size()}, ungathered), whole) << "split at " << cut;
  }
  EXPECT_EQ(ScanInChunksOk(body, {3, 7, 2, 5}, ungathered), whole) << "chunks of 3, 7, 2, 5";
  return whole;
}

void ExpectSameAsWalk(const std::string& body, const Recorded& scanned) {
  const Recorded walked = reference::FromWalk(reference::WholeBodyWalk(Span(body)), Span(body));
  EXPECT_EQ(reference::AsWalkShows(scanned), walked) << Describe(scanned) << "\nwalk: " << Describe(walked);
}

struct Vector {
  const char* what;
  std::string body;
  std::string expected;
};

const std::string kText = "Content-Disposition: form-data; name=\"t\"\r\n\r\n";

std::vector<Vector> Vectors() {
  const std::string file_head =
      "Content-Disposition: form-data; name=\"f\"; filename=\"C:\\x\\a.txt\"\r\nContent-Type: text/plain\r\n\r\n";
  const std::string long_boundary = "--" + std::string(300, 'q') + "z";
  return {
      {"empty body", "", ""},
      {"no part header", "a=1&b=2", ""},
      {"text part", "--b\r\n" + kText + "hi\r\n--b--\r\n", "text t=hi"},
      {"text value keeps its CR LF pairs", "--b\r\n" + kText + "a\r\n\r\nb\r\n\r\n--b--", "text t=a\r\n\r\nb\r\n"},
      {"text part with further headers",
       "--b\r\nContent-Disposition: form-data; name=\"t\"\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--", "text t=hi"},
      {"file part", "--b\r\n" + file_head + "abc\r\n--b--\r\n", "file f(C:\\x\\a.txt)=abc"},
      {"empty file input",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\nContent-Type: "
       "application/octet-stream\r\n\r\n\r\n--b--\r\n",
       "file f()="},
      {"same names", "--b\r\n" + kText + "1\r\n--b\r\n" + kText + "2\r\n--b--", "text t=1 | text t=2"},
      {"epilogue is not parsed", "--b\r\n" + kText + "1\r\n--b--\r\n" + kText + "2\r\n--b--", "text t=1"},
      {"a part with no closing delimiter ends the walk at the body's end", "--b\r\n" + kText + "1\r\n--b\r\n",
       "text t=1"},
      {"preamble line taken as the delimiter", "preamble\r\n--b\r\n" + kText + "1\r\n--b--", "text t=... | fail:data"},
      {"name key inside file data", "--b\r\n" + file_head + "x; name=\"y\"\r\n\r\nz\r\n--b--",
       "file f(C:\\x\\a.txt)=x; name=\"y\"\r\n\r\nz"},
      {"cut in the headers", "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n", "fail:headerend"},
      {"cut in the name", "--b\r\nContent-Disposition: form-data; name=\"t", "fail:name"},
      {"cut in the client file name", "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.t",
       "fail:filename"},
      {"cut in the data", "--b\r\n" + kText + "hi", "text t=... | fail:data"},
      {"cut in the delimiter", "--b\r\n" + kText + "hi\r\n--", "text t=... | fail:data"},
      {"cut after the first part", "--b\r\n" + kText + "1\r\n--b\r\n" + kText + "2",
       "text t=1 | text t=... | fail:data"},
      {"missing blank line",
       "--b\r\nContent-Disposition: form-data; name=\"t\"\r\nhi\r\n--b\r\n" + kText + "2\r\n--b--", "fail:headerend"},
      {"missing delimiter", "--b\r\n" + kText + "hi\r\n", "text t=... | fail:data"},
      // A part that ends right after its headers (their last CR LF is the
      // delimiter line's) is empty, and the form goes on.
      {"delimiter right after the blank line", "--b\r\n" + kText + "--b--", "text t="},
      {"empty part written the short way, between others",
       "--b\r\n" + kText + "hi\r\n--b\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n--b\r\n" + file_head +
           "w\r\n--b--",
       "text t=hi | text e= | file f(C:\\x\\a.txt)=w"},
      {"empty file part written the short way", "--b\r\n" + file_head + "--b\r\n" + kText + "v\r\n--b--",
       "file f(C:\\x\\a.txt)= | text t=v"},
      {"empty part under a one-byte delimiter", "b\r\n" + kText + "b\r\n" + kText + "v\r\nb--", "text t= | text t=v"},
      {"one byte after the blank line is still too short", "--b\r\n" + kText + "x--b--", "text t=... | fail:data"},
      {"data ends two bytes before the delimiter, whatever they are", "--b\r\n" + kText + "hiXY--b--", "text t=hi"},
      {"long delimiter",
       long_boundary + "\r\n" + kText + "v\r\n" + long_boundary + "\r\n" + file_head + "w\r\n" + long_boundary + "--",
       "text t=v | file f(C:\\x\\a.txt)=w"},
      // A small field's delimiter is first sought among the next 64 places: at their edge, and past
      // more near-misses (first and last byte alike) than are compared there.
      {"delimiter at the last place tested first",
       "--b\r\n" + kText + std::string(57, 'v') + "\r\n--b\r\n" + kText + "w\r\n--b--",
       "text t=" + std::string(57, 'v') + " | text t=w"},
      {"delimiter at the first place past them",
       "--b\r\n" + kText + std::string(58, 'v') + "\r\n--b\r\n" + kText + "w\r\n--b--",
       "text t=" + std::string(58, 'v') + " | text t=w"},
      {"near-misses of the delimiter before it",
       "--b\r\n" + kText + "-xb-xb-xb-xb-xb-xb\r\n--b\r\n" + kText + "w\r\n--b--",
       "text t=-xb-xb-xb-xb-xb-xb | text t=w"},
      {"body without CR LF", "x; name=\"t\"", "fail:nodelimiter"},
      // CR LF pairs before the boundary line are passed over; other bytes are not.
      {"body starting with CR LF pairs", "\r\n\r\n--b\r\n" + kText + "v\r\n--b--", "text t=v"},
      {"body starting with CR LF and no delimiter line", "\r\n" + kText + "v\r\n", ""},
      {"body starting with a lone LF (part of the delimiter)", "\n--b\r\n" + kText + "v\r\n--b--", "text t="},
      {"body of CR LF pairs only", "\r\n\r\n\r\n", ""},
      {"Name in another case is not a part header (nor a disposition)",
       "--b\r\nContent-Disposition: form-data; Name=\"t\r\n\r\nv\r\n--b--", ""},
      // A block that names a file before the name is read by the disposition reader.
      {"filename before name is a file part",
       "--b\r\nContent-Disposition: form-data; filename=\"a.txt\"; name=\"f\"\r\n\r\nv\r\n--b--", "*file f(a.txt)=v"},
      {"filename* before name is a file part",
       "--b\r\nContent-Disposition: form-data; filename*=UTF-8''a.txt; name=\"f\"\r\n\r\nv\r\n--b\r\n" + kText +
           "w\r\n--b--",
       "*file f()=v | text t=w"},
      // A file named by filename* alone is a file part; with a filename= in the block too the byte rules stand.
      {"filename* alone after the name is a file part",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''%C3%A4.txt\r\n\r\nv\r\n--b\r\n" + kText +
           "w\r\n--b--",
       "*file f()=v | text t=w"},
      {"filename* on another header line is a file part only if the reader finds one",
       "--b\r\nX-Note: filename*=x\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--b--", "text f=v"},
      {"filename* with a filename= past the file test is still text",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''a.txt; "
       "filename=\"a.txt\"\r\n\r\nv\r\n--b--",
       "text f=v"},
      // An escaped quote in the client file name (Go's writer) is read by the reader.
      {"escaped quotes in the file name",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"it's \\\"q\\\".png\"\r\nContent-Type: "
       "image/png\r\n\r\nP\r\n--b\r\n" +
           file_head + "w\r\n--b--",
       "*file f(it's \"q\".png)=P | file f(C:\\x\\a.txt)=w"},
      {"an escaped backslash before the closing quote is no escaped quote",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\\\\\"\r\n\r\nv\r\n--b--", "file f(a\\\\)=v"},
      {"a path ending in a backslash the reader cannot read stays the byte rules'",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\\"\r\n\r\nv\r\n--b--",
       "file f(C:\\dir\\)=v"},
      {"filename before name on another header line is still text",
       "--b\r\nX-Note: filename=\"a.txt\"\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--b--", "text f=v"},
      {"name whose closing quote lies past the blank line",
       "--b\r\nContent-Disposition: form-data; name=\"t\r\n\r\nv\"\r\n\r\nw\r\n--b--", "text t\r\n\r\nv=w"},
      // The disposition reader's road.
      {"unquoted parameters (the .NET form)",
       "--b\r\nContent-Type: image/jpeg\r\nContent-Disposition: form-data; name=file1; filename=a.jpg; "
       "filename*=utf-8''a.jpg\r\n\r\nJPG\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Disposition: form-data; name=title\r\n\r\nhello\r\n--b--\r\n",
       "*file file1(a.jpg)=JPG | *text title=hello"},
      {"no space after the semicolon", "--b\r\nContent-Disposition: form-data;name=\"x\"\r\n\r\nv\r\n--b--",
       "*text x=v"},
      {"upper-case parameter name", "--b\r\nContent-Disposition: form-data; Name=\"x\"\r\n\r\nv\r\n--b--", "*text x=v"},
      {"quoted name with an unquoted file name",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=a.jpg\r\n\r\nJ\r\n--b--", "*file f(a.jpg)=J"},
      {"a block neither road reads is not a part",
       "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b\r\n" + kText + "w\r\n--b--", "text t=w"},
      {"a block that holds a delimiter is two blocks: the one after the delimiter is read",
       "--b\r\nX: 1\r\n--b\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--b--", "*text x=v"},
      {"a block no road reads leaves the next block to be read",
       "--b\r\nContent-Disposition: attachment\r\n\r\nv\r\n--b\r\nContent-Disposition: form-data; "
       "name=x\r\n\r\nw\r\n--b--",
       "*text x=w"},
      {"after a block no road reads, a name key in its data is a part, as the byte rules have it",
       "--b\r\nContent-Disposition: form-data\r\n\r\nx; name=\"k\"\r\n\r\nv\r\n--b\r\nContent-Disposition: form-data; "
       "name=y\r\n\r\nw\r\n--b--",
       "text k=v | *text y=w"},
      {"nothing is read after the closing delimiter",
       "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--\r\nContent-Disposition: form-data; "
       "name=x\r\n\r\nw\r\n--b--",
       ""},
  };
}

TEST(Scanner, VectorsGiveTheSameEventsEveryWay) {
  for (const Vector& vector : Vectors()) {
    SCOPED_TRACE(vector.what);
    const Recorded scanned = ScanEveryWay(vector.body);
    EXPECT_EQ(Describe(scanned), vector.expected);
    // Where the byte rules read every part, the scan is the whole-body walk.
    if (!scanned.disposition_road) ExpectSameAsWalk(vector.body, scanned);
    // Without the disposition reader the scanner is the walk on every body.
    Scanner::Options byte_rules;
    byte_rules.disposition_road = false;
    ExpectSameAsWalk(vector.body, ScanEveryWay(vector.body, byte_rules));
  }
}

TEST(Scanner, BrowserBodiesAreTheWalkEveryWay) {
  const std::filesystem::path bodies = std::filesystem::path(PALLUN_SOURCE_DIR) / "tests/cases/bodies";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(bodies)) {
    if (entry.path().extension() != ".body") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Recorded scanned = ScanEveryWay(body);
    // .NET's MultipartFormDataContent writes unquoted parameters, which only
    // the disposition reader reads (tests/cases/clients_unquoted.json pins
    // its rows); every other client's body is the byte rules' alone.
    const bool dotnet = entry.path().filename().string().rfind("dotnet_", 0) == 0;
    EXPECT_EQ(scanned.disposition_road, dotnet);
    EXPECT_FALSE(scanned.failed);
    EXPECT_FALSE(scanned.parts.empty());
    ++seen;
    if (dotnet) continue;
    ExpectSameAsWalk(body, scanned);
    for (const auto& part : scanned.parts) {
      // Each part's header block, from after its delimiter line through its last header line.
      ASSERT_TRUE(part.block.has_value());
      EXPECT_EQ(part.block->rfind("Content-Disposition: form-data; name=\"", 0), 0u) << *part.block;
      EXPECT_EQ(part.block->substr(part.block->size() - 2), "\r\n");
    }
  }
  EXPECT_GT(seen, 10);
}

TEST(Scanner, ExtendedFileNameIsDecoded) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=file1; filename=x.jpg; filename*=utf-8''%E4%B8%AD.jpg\r\n\r\nJ\r\n"
      "--b\r\nContent-Disposition: form-data; name=file2; filename=y.jpg; filename*=utf-8''%E4%B8\r\n\r\nK\r\n--b--";
  struct Sink final : ScanSink {
    std::vector<Disposition> read;
    void PartBegin() override {}
    void PartHeader(const ScannedHeader& header) override { read.push_back(*header.disposition); }
    void PartData(ByteSpan) override {}
    void PartEnd() override {}
    void PartFailed(ScanStage) override {}
  } sink;
  Scanner scanner(sink);
  scanner.FeedLast(Span(body));
  ASSERT_EQ(sink.read.size(), 2u);
  EXPECT_EQ(sink.read[0].file_name, "x.jpg");
  EXPECT_EQ(sink.read[0].file_name_text, std::u16string(u"中.jpg"));
  EXPECT_EQ(sink.read[1].file_name, "y.jpg");
  EXPECT_FALSE(sink.read[1].file_name_text.has_value()) << "a malformed filename* falls back to filename";
}

TEST(Scanner, HeldBytesAreBounded) {
  Scanner::Options small;
  small.max_held = 64;
  small.gather = 0;
  // A name that runs on past what may be held, fed in pieces, fails there;
  // fed whole, nothing is held and the walk's result stands.
  const std::string long_name =
      "--b\r\nContent-Disposition: form-data; name=\"" + std::string(200, 'n') + "\"\r\n\r\nv\r\n--b--";
  EXPECT_EQ(Describe(ScanInChunks(long_name, {16}, small)), "fail:toolong");
  EXPECT_EQ(Describe(ScanWhole(long_name, small)), "text " + std::string(200, 'n') + "=v");
  // A delimiter longer than may be held fails the scan once its line ends,
  // however the body comes, with or without parts after it (a block of
  // unquoted parameters after one no road reads needs the delimiter to be
  // found); one of exactly that length is read both ways. A body without
  // CR LF is no failure.
  for (std::size_t length : {std::size_t(32), std::size_t(33), std::size_t(100)}) {
    SCOPED_TRACE(length);
    const std::string dashes(length, '-');
    const std::string long_boundary = dashes + "\r\n" + kText + "v\r\n" + dashes + "--";
    const std::string expected = length <= small.longest_delimiter() ? "text t=v" : "fail:toolong";
    for (std::size_t chunk : {std::size_t(1), std::size_t(16), std::size_t(33), std::size_t(34)}) {
      EXPECT_EQ(Describe(ScanInChunks(long_boundary, {chunk}, small)), expected) << chunk;
    }
    EXPECT_EQ(Describe(ScanWhole(long_boundary, small)), expected);
    const std::string unquoted = dashes + "\r\nX: y\r\n\r\nv\r\n" + dashes +
                                 "\r\nContent-Disposition: form-data; name=u\r\n\r\nw\r\n" + dashes + "--";
    const bool too_long = length > small.longest_delimiter();
    EXPECT_EQ(Describe(ScanInChunks(unquoted, {16}, small)), too_long ? "fail:toolong" : "*text u=w");
    EXPECT_EQ(Describe(ScanWhole(unquoted, small)), too_long ? "fail:toolong" : "*text u=w");
    EXPECT_EQ(Describe(ScanInChunks(dashes + "\r\nplain", {16}, small)), too_long ? "fail:toolong" : "");
    EXPECT_EQ(Describe(ScanWhole(dashes + "\r\nplain", small)), too_long ? "fail:toolong" : "");
    EXPECT_EQ(Describe(ScanInChunks(dashes + "plain", {16}, small)), "");
  }
  // Data is never held: a large file part goes through in pieces.
  const std::string big = "--b\r\n" + kText + std::string(100000, 'd') + "\r\n--b--";
  EXPECT_EQ(ScanInChunks(big, {1000}, small).parts.at(0).data.size(), 100000u);
}

}  // namespace
}  // namespace pallun
