// The two roads of GetInfo's per-part pipeline (component/part_sink.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "component/part_sink.h"

namespace pallun {

class FileWriter;

// The whole-body road: the body is held once and every part's data is a view
// into it. With two files or more, and a platform that allows it, accepted
// files are written on threads of their own while the walk goes on; their
// results are taken back in body order before anything else is recorded,
// so the messages, the rows and the files are those of a walk that writes
// each file in its turn.
class BodyRoad final : public PartRoad {
 public:
  BodyRoad(upload& up, FieldTable& table, ByteSpan body, std::size_t files);
  // Should the walk stop early, the files written are still the object's to
  // remove when the page ends: their results are taken back.
  ~BodyRoad() override;
  BodyRoad(const BodyRoad&) = delete;
  BodyRoad& operator=(const BodyRoad&) = delete;

  bool WholeValues() const override { return true; }
  void FileBegins(const PartUnderWay&) override {}
  void FileData(const PartUnderWay&, ByteSpan) override {}
  void AddFileRow(const PartUnderWay& part) override;
  bool HandOver(const PartUnderWay& part) override;
  void Settle() override;
  bool WriteTempFile(const PartUnderWay& part, Text& path) override;

 private:
  ByteSpan Data(const PartUnderWay& part) const {
    return body_.subspan(static_cast<std::size_t>(part.data_at), static_cast<std::size_t>(part.size));
  }
  // Records the results taken back, in the order handed over.
  template <class Jobs>
  void TakeBack(Jobs&& jobs);

  upload& up_;
  FieldTable& table_;
  ByteSpan body_;
  std::unique_ptr<FileWriter> writer_;
  std::set<Text> writing_;  // the paths handed over and not yet taken back
};

// The streaming road: the body comes in pieces and nothing of it is held
// whole. A file part that can still be accepted is written to its temporary
// file from its first piece on. When it grows past MaxSize, or a write
// fails, the file is removed and its contents (what the file held, no longer
// reachable by any name) take the rest of the data. Past the 256th such file
// (or the host's MaxHeldFiles) its data goes to the spool as well, so that
// the table holds a bounded number of descriptors. A part refused from the
// start (its extension, a field name with no temporary path, a create that
// failed, MaxSize below its first piece) and a part that replaces a
// temporary file this object wrote before (the old file may only go once the
// new part is accepted) go to one spool; an empty part needs neither. A
// failure met while the part arrives (a create, a write, the session
// identifier) is kept and recorded when the part ends, where the whole-body
// road meets it.
class StreamRoad final : public PartRoad {
 public:
  StreamRoad(upload& up, FieldTable& table, std::int64_t total) : up_(up), table_(table), total_(total) {}

  std::int64_t fed = 0;  // bytes of the body given to the scanner before the piece under way

  bool WholeValues() const override { return false; }
  void ReserveValue() override;
  void FileBegins(const PartUnderWay& part) override;
  void FileData(const PartUnderWay& part, ByteSpan piece) override;
  void AddFileRow(const PartUnderWay& part) override;
  bool WriteTempFile(const PartUnderWay& part, Text& path) override;
  void Release() override { file_ = FileState{}; }

 private:
  struct FileState {
    bool has_temp_path = false;
    Text path;
    bool own = false;  // the path holds a temporary file this object wrote before
    std::optional<Failure> write_failure;
    // The temporary file being written, and where the data is kept: the
    // file's contents (offset 0), or the spool from `offset` on.
    std::unique_ptr<FileOutput> output;
    std::shared_ptr<Spool> store;
    std::uint32_t offset = 0;
    bool spooled_too = false;  // written to the file and kept in the spool
  };
  // On a file part's first piece: its temporary file when it can still be
  // accepted, else the spool. What WriteTempFile would fail with is kept.
  void Place(const PartUnderWay& part);
  // A part whose path holds this object's own earlier temporary file: that
  // file goes and the new one is written from the spool, as WriteTempFile
  // replaces it.
  void RewriteOwn(const PartUnderWay& part);

  upload& up_;
  FieldTable& table_;
  const std::int64_t total_;
  FileState file_;
  std::shared_ptr<Spool> spool_;
  std::size_t held_files_ = 0;  // written files whose contents the table holds
};

}  // namespace pallun
