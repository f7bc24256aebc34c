// The streaming road of GetInfo's per-part pipeline (component/part_roads.h).
#include <algorithm>
#include <vector>

#include "component/guard.h"
#include "component/part_roads.h"
#include "storage/paths.h"

namespace pallun {

// A text value follows its name in the table; room for the most it can be is
// reserved, so the arena does not regrow (and copy) under it.
void StreamRoad::ReserveValue() {
  std::int64_t most = total_ - fed + static_cast<std::int64_t>(Scanner::kGetInfoHeld);
  if (up_.max_field_size_ > 0) most = std::min(most, up_.max_field_size_);
  table_.ReserveText(static_cast<std::size_t>(std::max<std::int64_t>(most, 0)));
}

void StreamRoad::FileBegins(const PartUnderWay& part) {
  file_ = FileState{};
  up_.request_->FilePartBegins(table_.View(part.base));
}

void StreamRoad::FileData(const PartUnderWay& part, ByteSpan piece) {
  if (!file_.store) Place(part);
  if (file_.output && part.size > up_.max_size_) {
    // Refused for its size whatever follows: the file goes, its contents stay.
    file_.output->Abandon();
    file_.output.reset();
  }
  if (file_.output) {
    try {
      file_.output->Write(piece);
      if (!file_.spooled_too) return;
    } catch (const Failure& failure) {
      // The output removed its file; its contents (or the spool) still hold
      // the pieces before.
      file_.write_failure = failure;
      file_.output.reset();
    }
  }
  file_.store->Append(piece);
}

void StreamRoad::AddFileRow(const PartUnderWay& part) {
  const auto size = static_cast<std::int32_t>(part.size);
  if (file_.store) {
    table_.AddStoredFileRow(part.name, file_.store, file_.offset, size, part.base, part.extension_from,
                            part.occurrence);
  } else {
    table_.AddFileRow(part.name, 0, size, part.base, part.extension_from, part.occurrence);
  }
}

// The temporary file, as WriteTempFile leaves it.
bool StreamRoad::WriteTempFile(const PartUnderWay& part, Text& path) {
  const bool written = file_.has_temp_path && up_.Guarded(false, [&] {
    if (file_.write_failure) throw *file_.write_failure;
    if (file_.own) {
      RewriteOwn(part);
    } else {
      file_.output->Close();
    }
    up_.temp_files_.Add(file_.path);
    return true;
  });
  if (written) path = file_.path;
  return written;
}

void StreamRoad::Place(const PartUnderWay& part) {
  const TextView field_name = table_.View(part.name);
  if (part.allowed && part.size <= up_.max_size_ && paths::HasTempPath(field_name)) {
    file_.has_temp_path = true;
    try {
      file_.path = up_.TempFilePath(field_name, part.occurrence);
      file_.own = up_.temp_files_.Owns(file_.path);
      if (!file_.own) {
        file_.output = up_.platform_.CreateNewFile(file_.path, false);
        if (held_files_ < up_.max_held_files_) {
          file_.store = file_.output->Contents();
          ++held_files_;
          return;
        }
        // Past that many files the table keeps no descriptor of its own per
        // file: the data goes to the spool as well.
        file_.spooled_too = true;
      }
    } catch (const Failure& failure) {
      file_.write_failure = failure;
      file_.output.reset();
    }
  } else if (paths::HasTempPath(field_name)) {
    file_.has_temp_path = true;
  }
  if (!spool_) spool_ = up_.platform_.CreateSpool();
  file_.store = spool_;
  file_.offset = static_cast<std::uint32_t>(spool_->size());
}

void StreamRoad::RewriteOwn(const PartUnderWay& part) {
  up_.DeleteTempFile(file_.path);
  std::unique_ptr<FileOutput> output = up_.platform_.CreateNewFile(file_.path, true);
  std::vector<unsigned char> buffer(std::min<std::size_t>(static_cast<std::size_t>(part.size), 1 << 16));
  for (std::int64_t done = 0; done < part.size;) {
    const auto length = std::min(static_cast<std::size_t>(part.size - done), buffer.size());
    const std::span<unsigned char> chunk(buffer.data(), length);
    file_.store->Read(file_.offset + static_cast<std::uint64_t>(done), chunk);
    output->Write(chunk);
    done += static_cast<std::int64_t>(length);
  }
  output->Close();
}

}  // namespace pallun
