// The Content-Disposition reader over header blocks as clients write them.
#include "parse/disposition.h"

#include <gtest/gtest.h>

namespace pallun {
namespace {

// Feeds raw header blocks to ReadDisposition and compares what comes back with a table of expected
// results. Each row pairs a block with either a full Disposition or nullopt, and the Field and
// File helpers build the expected values so that a row states only what differs. The loop passes
// each block through Read, checks first whether there is a result at all, and then compares it
// field by field. Rows share no state, so their order does not matter and a new case needs only a
// new row.
struct Row {
  const char* what;
  std::string block;
  // nullopt means the reader must reject the whole block, as for a missing name or a type other
  // than form-data. A bad filename* is not such a case: the row still expects a value, only
  // without the decoded text.
  std::optional<Disposition> expected;
};

Disposition Field(std::string name) { return {std::move(name), false, "", std::nullopt}; }
// file_name is the plain filename parameter as sent, so an encoded word such as =?utf-8?B?...?=
// stays undecoded. text is the decoded filename*: %E4%B8%AD is the UTF-8 form of U+4E2D. Left at
// nullopt, it says that filename* was absent or could not be used.
Disposition File(std::string name, std::string file_name, std::optional<std::u16string> text = std::nullopt) {
  return {std::move(name), true, std::move(file_name), std::move(text)};
}

std::optional<Disposition> Read(const std::string& block) {
  // The span only borrows the bytes of block, which outlives the call. An empty string gives a
  // span of size zero.
  return ReadDisposition(std::span(reinterpret_cast<const unsigned char*>(block.data()), block.size()));
}

TEST(Disposition, ReadsTheHeaderLineOfEveryClient) {
  // Where rules meet, a row fixes which one wins: in "name=a b; name=c" the first name does not
  // parse, so it does not count as the first and the result is "c".
  const Row rows[] = {
      {"a .NET text part", "Content-Type: text/plain; charset=utf-8\r\nContent-Disposition: form-data; name=title\r\n",
       Field("title")},
      {"a .NET file part",
       "Content-Type: image/jpeg\r\n"
       "Content-Disposition: form-data; name=file1; filename=a.jpg; filename*=utf-8''a.jpg\r\n",
       File("file1", "a.jpg", u"a.jpg")},
      {"a .NET file part with a non-ASCII name",
       "Content-Disposition: form-data; name=file1; filename=\"=?utf-8?B?5LitLmpwZw==?=\"; "
       "filename*=utf-8''%E4%B8%AD.jpg\r\n",
       File("file1", "=?utf-8?B?5LitLmpwZw==?=", u"\u4E2D.jpg")},
      {"no space after the semicolons", "Content-Disposition: form-data;name=\"x\";filename=\"y.txt\"\r\n",
       File("x", "y.txt")},
      {"names in other letter cases", "CONTENT-DISPOSITION: Form-Data; Name=\"x\"; FILENAME=\"y.txt\"\r\n",
       File("x", "y.txt")},
      {"a quoted name, an unquoted file name", "Content-Disposition: form-data; name=\"file1\"; filename=photo.jpg",
       File("file1", "photo.jpg")},
      {"white space around ; and =", "Content-Disposition:form-data ;\tname = \"a b\" ;filename= c.txt  \r\n",
       File("a b", "c.txt")},
      {"escapes in a quoted string", "Content-Disposition: form-data; name=\"a\\\"b\\\\c\"\r\n", Field("a\"b\\c")},
      {"an empty name and file name", "Content-Disposition: form-data; name=\"\"; filename=\"\"\r\n", File("", "")},
      {"the first of each parameter counts",
       "Content-Disposition: form-data; name=a; name=b; filename=x; filename=y; filename*=utf-8''1; "
       "filename*=utf-8''2\r\n",
       File("a", "x", u"1")},
      {"filename* alone makes a file part", "Content-Disposition: form-data; name=f; filename*=UTF-8'zh-CN'%e4%b8%ad",
       File("f", "", u"\u4E2D")},
      {"filename* in ISO-8859-1", "Content-Disposition: form-data; name=f; filename*=iso-8859-1'en'caf%E9.txt",
       File("f", "", u"caf\u00E9.txt")},
      {"filename* in another charset falls back",
       "Content-Disposition: form-data; name=f; filename=b.txt; filename*=koi8-r''%C1.txt", File("f", "b.txt")},
      {"filename* with a bad percent escape falls back",
       "Content-Disposition: form-data; name=f; filename=b.txt; filename*=utf-8''%E4%B.txt", File("f", "b.txt")},
      {"filename* with bytes that are not UTF-8 falls back",
       "Content-Disposition: form-data; name=f; filename=b.txt; filename*=utf-8''%E4%B8.txt", File("f", "b.txt")},
      {"filename* without its quotes falls back",
       "Content-Disposition: form-data; name=f; filename=b.txt; filename*=a.txt", File("f", "b.txt")},
      {"filename* with a raw space falls back",
       "Content-Disposition: form-data; name=f; filename=b.txt; filename*=\"utf-8''a b.txt\"", File("f", "b.txt")},
      {"a parameter that does not parse is skipped", "Content-Disposition: form-data; x y; =z; name=a b; name=c\r\n",
       Field("c")},
      {"a line folded onto the next", "Content-Disposition: form-data;\r\n name=\"x\";\r\n\tfilename=\"y\"\r\n",
       File("x", "y")},
      {"the header after other lines",
       "X-Note: name=\"no\"\r\nContent-Type: text/plain\r\ncontent-disposition: form-data; name=\"yes\"\r\n",
       Field("yes")},
      {"non-ASCII bytes in a token", "Content-Disposition: form-data; name=\xB1\xEA; filename=\xD5\xD5.jpg",
       File("\xB1\xEA", "\xD5\xD5.jpg")},
      {"a block that starts with the delimiter line's CR LF", "\r\nContent-Disposition: form-data; name=x\r\n",
       Field("x")},
      {"no Content-Disposition line", "Content-Type: text/plain\r\n", std::nullopt},
      {"an empty block", "", std::nullopt},
      {"no name", "Content-Disposition: form-data; filename=\"a.txt\"\r\n", std::nullopt},
      {"a name that does not end", "Content-Disposition: form-data; name=\"abc; filename=x\r\n", std::nullopt},
      {"another type", "Content-Disposition: attachment; name=\"x\"\r\n", std::nullopt},
      {"a longer header name", "Content-Disposition-X: form-data; name=\"x\"\r\n", std::nullopt},
      {"white space before the colon", "Content-Disposition : form-data; name=\"x\"\r\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<Disposition> read = Read(row.block);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals; a mismatch
    // here ends the test, and later rows do not run.
    ASSERT_EQ(read.has_value(), row.expected.has_value());
    if (!read) continue;
    EXPECT_EQ(read->name, row.expected->name);
    // Only this flag tells File("", "") from Field(""), since their names and file names are
    // equally empty.
    EXPECT_EQ(read->file, row.expected->file);
    EXPECT_EQ(read->file_name, row.expected->file_name);
    // Compares the optionals themselves, so nullopt and an empty decoded name count as different.
    EXPECT_EQ(read->file_name_text, row.expected->file_name_text);
  }
}

}  // namespace
}  // namespace pallun
