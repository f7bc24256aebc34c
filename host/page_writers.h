// The two writers of the upload page's result (page_result.h): HTML in the
// page's language and charset (page_html.cpp), and JSON (page_json.cpp, the
// shape host/assets/upload-result.schema.json describes). The stream that
// cuts an answer into pieces (serve_page.cpp) calls them part by part, so a
// long text value is written a slice at a time.
#pragma once

#include <memory>
#include <string>

#include "host/page_encode.h"
#include "host/page_result.h"
#include "host/page_texts.h"

namespace pallun::host::serve {

class ResultWriter {
 public:
  virtual ~ResultWriter() = default;
  // Everything before the first row.
  virtual void Head(std::string& out) = 0;
  virtual void FileRow(std::string& out, std::size_t i) = 0;
  // A text row: up to its value, its value a slice at a time, the rest.
  virtual void TextRowHead(std::string& out, std::size_t i) = 0;
  virtual void ValueSlice(std::string& out, TextView slice) = 0;
  virtual void TextRowTail(std::string& out, std::size_t i) = 0;
  // After the last row, before the first message.
  virtual void RowsEnd(std::string& out) = 0;
  virtual void MessageItem(std::string& out, std::size_t i) = 0;
  virtual void Tail(std::string& out) = 0;
};

// Both write `result`, which must outlive them.
std::unique_ptr<ResultWriter> MakeJsonWriter(const Result& result, PageLanguage language);
std::unique_ptr<ResultWriter> MakeHtmlWriter(const Result& result, PageLanguage language, Encoder encoder,
                                             std::string charset);

// "0x80070050".
std::string HResult(std::uint32_t code);

}  // namespace pallun::host::serve
