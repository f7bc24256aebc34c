// The answers and helpers the parts of the resumable road's service share
// (tus_service.cpp, tus_transfer.cpp, tus_concat.cpp).
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>

#include "host/tus_protocol.h"

namespace pallun::host::tus::answers {

inline std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string Location(const std::string& id) { return std::string(kRoot) + id; }

inline TusAnswer NotFound() { return Refusal(404, "not_found", "no such upload"); }
inline TusAnswer Gone() { return Refusal(410, "expired", "the upload expired and was removed"); }
inline TusAnswer Locked() { return Refusal(423, "locked", "another request is writing to this upload"); }
inline TusAnswer ServerError(const char* what) { return Refusal(500, "server_error", what); }

inline std::string MetaValue(const std::map<std::string, std::string>& meta, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto it = meta.find(key); it != meta.end()) return it->second;
  }
  return {};
}

// The name and type a client gives a file, by the keys clients use.
inline std::string NameOf(const std::map<std::string, std::string>& meta) {
  return MetaValue(meta, {"filename", "name"});
}
inline std::string TypeOf(const std::map<std::string, std::string>& meta) {
  return MetaValue(meta, {"filetype", "type", "contentType"});
}

}  // namespace pallun::host::tus::answers
