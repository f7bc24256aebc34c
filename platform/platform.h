// The seam between the portable core and the system it runs on.
// Each shell (the Windows COM server, the Linux host) supplies these interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/codepage.h"
#include "platform/types.h"

namespace pallun {

// The page's Request object: the raw request body.
class RequestObject {
 public:
  virtual ~RequestObject() = default;
  virtual std::int32_t TotalBytes() = 0;
  // Reads up to `count` bytes of the body from where the last read stopped;
  // `count` is set to the number of bytes returned.
  virtual Bytes BinaryRead(std::int32_t& count) = 0;
  // The next piece of the body, from where the last read stopped: at most
  // `most` bytes, empty once the body is exhausted. A request that holds the
  // body whole hands out views into it. By default each piece is one BinaryRead.
  virtual Bytes ReadPiece(std::int32_t most) {
    std::int32_t count = most;
    return BinaryRead(count);
  }
  // Told the base name of each file part's client file as GetInfo's
  // streaming road meets its header, for a shell that shows how far an
  // upload is; by default nothing is done with it.
  virtual void FilePartBegins(TextView base_name) { (void)base_name; }
  // Told the raw header block of each file part (its header lines, each
  // ending in CR LF) as GetInfo meets it on either road, right before the
  // part's file is begun: once per file part, in the parts' order. Empty when
  // the block was not held (longer than the scanner keeps). A shell that
  // checks a part by its own headers reads them here; by default nothing is
  // done with it.
  virtual void FilePartHeader(std::span<const unsigned char> block) { (void)block; }
  // Whether this request reads FilePartHeader: only then does the whole-body
  // road keep each file part's block for it (a cost per part on forms of many
  // small fields that nobody else pays).
  virtual bool WantsFilePartHeaders() const { return false; }
};

// The page's Session object.
class SessionObject {
 public:
  virtual ~SessionObject() = default;
  virtual Text SessionID() = 0;
};

// The page's Server object; the component only holds it.
class ServerObject {
 public:
  virtual ~ServerObject() = default;
};

// The context a page hands to OnStartPage. Each getter fails (throws Failure)
// when the object cannot be had.
class ScriptingContext {
 public:
  virtual ~ScriptingContext() = default;
  virtual std::shared_ptr<RequestObject> Request() = 0;
  virtual std::shared_ptr<SessionObject> Session() = 0;
  virtual std::shared_ptr<ServerObject> Server() = 0;
};

// File operations with the Scripting Runtime's semantics. Paths are Windows
// paths ("C:\up\a.jpg"); failures throw Failure with the runtime's codes.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True only when a regular file exists at the path; never fails.
  virtual bool FileExists(const Text& path) = 0;
  // Copies source to destination. Fails when the source is missing, when the
  // destination exists and `overwrite` is false, or the destination is unusable.
  virtual void CopyFile(const Text& source, const Text& destination, bool overwrite) = 0;
  // Removes the file; with `force` a read-only file too.
  virtual void DeleteFile(const Text& path, bool force) = 0;
  // Puts source at destination and removes source, as CopyFile followed by
  // DeleteFile(source, true) would, with the same failures in the same order:
  // when the copy succeeds and the removal fails, the destination holds the
  // file and the removal's failure is raised. A layer that can move the file
  // in place instead (a rename on one file system) may do so where the result
  // is the same.
  virtual void MoveFile(const Text& source, const Text& destination, bool overwrite) {
    CopyFile(source, destination, overwrite);
    DeleteFile(source, true);
  }
  // A hint, never a failure: the caller works on files in `folder` for the
  // rest of this object's life (and removes them at its end). A layer that
  // opens a folder per operation may keep this one open now, so that those
  // operations, the removals included, need no new descriptor later, when
  // the process may have none to spare.
  virtual void KeepFolderOpen(const Text& /*folder*/) {}
};

// Bytes kept in a file rather than in memory, read back by offset: the data
// of a file part on the streaming road, which the field table must still be
// able to give back. Readable for as long as the object lives, whatever
// happens to any name the file had.
class StoredBytes {
 public:
  virtual ~StoredBytes() = default;
  // Fills `into` with the bytes from `offset` on; fails when they cannot be read.
  virtual void Read(std::uint64_t offset, std::span<unsigned char> into) = 0;
};

// Stored bytes that grow at the end.
class Spool : public StoredBytes {
 public:
  // The bytes held.
  virtual std::uint64_t size() const = 0;
  // Appends `data` after the bytes held; on a failure the size stays as it was.
  virtual void Append(std::span<const unsigned char> data) = 0;
};

// A new file written piece by piece: Write any number of times, then Close,
// or Abandon, which removes the file.
class FileOutput {
 public:
  // An output neither closed nor abandoned is abandoned.
  virtual ~FileOutput() = default;
  // Appends `data`. A write that fails removes the file and raises the
  // failure; the output is then spent (Close and Write fail, Abandon does nothing).
  virtual void Write(std::span<const unsigned char> data) = 0;
  // Ends the file; a failure removes it and is raised.
  virtual void Close() = 0;
  // Removes the file; never fails.
  virtual void Abandon() noexcept = 0;
  // The bytes written so far, as a spool that holds them whatever becomes of
  // the file's name (closed, abandoned, moved, deleted, or a write that
  // failed: then it holds what the writes before it wrote). Once the output
  // is abandoned or spent, appending to it goes on in the file no name
  // reaches any more; while the file has its name, it is only read.
  virtual std::shared_ptr<Spool> Contents() = 0;
};

// System services: code page, locale, module, coercion, failure texts, files.
class Platform {
 public:
  virtual ~Platform() = default;

  // The system ANSI code page, as lookup tables built once.
  virtual const AnsiCodePage& CodePage() const = 0;
  // The platform's lowercase mapping (one code unit stays one code unit).
  virtual Text Lowercase(TextView text) const = 0;
  // `value` with exactly two decimals in the current locale's number format.
  virtual Text FormatNumber2(double value) const = 0;
  // Full path of the module (DLL or program) that holds the component.
  virtual Text ModulePath() const = 0;
  // The standard automation coercion of a value to a 32-bit signed integer:
  // banker's rounding, numeric text read as its number, empty gives 0; fails
  // with TypeMismatch or Overflow.
  virtual std::int32_t CoerceToInt32(const Value& value) const = 0;
  // The standard description of a failure code, in the system language.
  virtual Text Describe(std::uint32_t code) const = 0;

  // Creates the file-system object a page uses (held by the component from
  // OnStartPage to OnEndPage).
  virtual std::shared_ptr<FileSystem> CreateFileSystem() = 0;
  // File output: create the file, write every byte from the first, close it.
  // Anything already at the path (a file, a folder, a link) fails the call
  // with FileAlreadyExists, unless `replace` is true: then a file there is
  // truncated and written (never through a symbolic link). A write that fails
  // after the create removes the file it created.
  virtual void WriteNewFile(const Text& path, std::span<const unsigned char> data, bool replace) = 0;
  // Whether WriteNewFile may run on a thread of its own while the page's
  // thread goes on calling the platform (and the file system object). The
  // whole-body road of GetInfo then writes each accepted file while it reads
  // the parts after it. Off unless a layer says it is safe.
  virtual bool ConcurrentFileOutput() const { return false; }
  // File output piece by piece: the file is created as WriteNewFile creates
  // it (the same failures, the same rule for `replace`), then written by the
  // FileOutput. A layer that has none fails with InvalidCall; only the
  // streaming road of GetInfo (a body handed out in pieces) uses it.
  virtual std::unique_ptr<FileOutput> CreateNewFile(const Text& path, bool replace) {
    (void)path;
    (void)replace;
    throw Fail(hr::InvalidCall);
  }
  // An anonymous spool, gone when the object is: for data the field table
  // must give back on the streaming road. A layer that has none fails with
  // InvalidCall.
  virtual std::shared_ptr<Spool> CreateSpool() { throw Fail(hr::InvalidCall); }

  // A Failure carrying `code` and its standard description.
  Failure Fail(std::uint32_t code) const { return Failure(code, Describe(code)); }
};

}  // namespace pallun
