// An S3-compatible object store as the destination of the form road's saved
// files (`pallun serve --store s3://BUCKET/PREFIX`). Files are streamed from
// their temporary files: one signed PUT for a file up to the part size, an S3
// multipart upload above it, each part signed with its own SHA-256. A
// multipart upload that fails is aborted, and an abort the store could not
// take is tried again in the background until it takes, so that no parts are
// left behind once the store is back.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace pallun::host::store {

class S3Client;

// What `PutFile` made of one file.
enum class PutOutcome {
  Stored,       // the object is in the store under the key
  Exists,       // a create-only put found an object of the key
  Unavailable,  // the store did not answer, or failed after the retries
};

// The destination of saved files. Thread-safe: every request calls it from
// its own page.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // The key of a file name: the prefix and the name (UTF-8).
  virtual std::string KeyOf(const std::string& name_utf8) const = 0;
  // Whether an object of the key is there (Stored, with `exists` set), or
  // Unavailable when the store cannot tell (`error` says why).
  virtual PutOutcome Exists(const std::string& key, bool& exists, std::string& error) = 0;
  // Streams the file at `path` to `key`. With `create_only`, an object
  // already under the key is kept and the answer is Exists. `error` gets a
  // line for the log on Unavailable.
  virtual PutOutcome PutFile(const std::string& key, const std::string& path, bool create_only, std::string& error) = 0;
  // A server-side copy of the store's object `source` (`size` bytes) to
  // `key`, as PutFile stores a file.
  virtual PutOutcome CopyObject(const std::string& source, std::uint64_t size, const std::string& key, bool create_only,
                                std::string& error) = 0;
  // The requests themselves, for the resumable road's uploads in the store
  // (tus_remote.h); nothing for a store that is not S3.
  virtual const S3Client* client() const { return nullptr; }
};

// The options of `pallun serve` for the store, registered in one block.
struct StoreOptions {
  std::string store;     // s3://BUCKET/PREFIX; empty: files go to --up-to
  std::string endpoint;  // http(s)://HOST:PORT; path-style addressing
  std::string region = "us-east-1";
  std::string credentials_file;
  std::uint64_t part_size = 16ull << 20;
  unsigned parallel_parts = 4;
  unsigned timeout = 30;  // seconds: connect, and a stalled transfer
  unsigned retries = 3;
  std::uint64_t abort_stale = 24 * 60 * 60;  // seconds; 0: never
  unsigned tus_lease = 30;                   // seconds a host holds a resumable upload between records
};

void AddStoreOptions(CLI::App& serve, StoreOptions& options);

// The store the options name, or nothing without --store. Throws
// std::invalid_argument for a bad setting or missing credentials.
std::shared_ptr<ObjectStore> MakeStore(const StoreOptions& options);

// The canonical URI encoding of an S3 key: every byte but A-Z a-z 0-9 - _ . ~
// and '/' as %XX.
std::string EncodeKey(const std::string& key);

}  // namespace pallun::host::store
