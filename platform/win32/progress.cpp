// The progress table: one named file mapping backed by the paging file,
// holding a fixed array of entries of fixed-width fields (the same layout in
// the 32-bit and the 64-bit DLL, which may share it in one pool), and a
// named mutex that every reader and writer holds while it looks at it. Each
// process opens both once and keeps them for its life, so the table lives
// as long as any process of the pool that used it.
#include "platform/win32/progress.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace pallun::win32 {

namespace {

constexpr wchar_t kMappingName[] = L"Local\\PallunUP.progress.1";
constexpr wchar_t kMutexName[] = L"Local\\PallunUP.progress.1.lock";
constexpr std::uint32_t kMagic = 0x50724731;  // "PrG1"
constexpr int kSlots = 256;
constexpr std::size_t kIdUnits = 32;
constexpr std::size_t kNameUnits = 260;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

enum State : std::uint32_t { kFree = 0, kReading = 1, kDone = 2, kFailed = 3 };

struct Slot {
  std::uint32_t state;
  std::uint32_t id_length;
  char16_t id[kIdUnits];
  std::uint64_t owner;
  std::uint64_t bytes_read;
  std::uint64_t total;
  std::uint64_t started;
  std::uint64_t updated;
  std::uint32_t name_length;
  std::uint32_t reserved;
  char16_t name[kNameUnits];
};
static_assert(sizeof(Slot) % 8 == 0, "entries keep their 64-bit fields aligned");

struct Table {
  std::uint32_t magic;
  std::uint32_t slots;
  Slot slot[kSlots];
};

std::uint64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The mapping and the mutex, opened once per process; null when either
// cannot be had (then nothing is published or read).
struct Shared {
  HANDLE mapping = nullptr;
  HANDLE mutex = nullptr;
  Table* table = nullptr;
};

Shared& TheShared() {
  static std::once_flag once;
  static Shared shared;
  std::call_once(once, [] {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
    if (!mutex) return;
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(sizeof(Table)), kMappingName);
    if (!mapping) {
      CloseHandle(mutex);
      return;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Table));
    if (!view) {
      CloseHandle(mapping);
      CloseHandle(mutex);
      return;
    }
    shared.mapping = mapping;
    shared.mutex = mutex;
    shared.table = static_cast<Table*>(view);
  });
  return shared;
}

// Holds the table's mutex; `table` is null when it could not be had.
class Locked {
 public:
  Locked() {
    Shared& shared = TheShared();
    if (!shared.table) return;
    // A holder that ended without releasing leaves the mutex abandoned: the
    // entries are whole fields, so the table is still usable.
    const DWORD waited = WaitForSingleObject(shared.mutex, 2000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return;
    mutex_ = shared.mutex;
    table = shared.table;
    if (table->magic != kMagic) {
      std::memset(table, 0, sizeof(Table));
      table->magic = kMagic;
      table->slots = kSlots;
    }
  }
  ~Locked() {
    if (mutex_) ReleaseMutex(mutex_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Table* table = nullptr;

 private:
  HANDLE mutex_ = nullptr;
};

bool Expired(const Slot& slot, std::uint64_t now) {
  if (slot.state == kFree) return true;
  const std::uint64_t age = now > slot.updated ? now - slot.updated : 0;
  if (slot.state == kReading) return age > kProgressStaleSeconds * kTicksPerSecond;
  return age > kProgressKeptSeconds * kTicksPerSecond;
}

bool SameId(const Slot& slot, TextView id) {
  return slot.id_length == id.size() && std::equal(id.begin(), id.end(), slot.id);
}

}  // namespace

bool IsProgressId(TextView id) {
  if (id.empty() || id.size() > kIdUnits) return false;
  return std::all_of(id.begin(), id.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-' || c == u'_';
  });
}

ProgressSnapshot ReadProgress(TextView id) noexcept {
  ProgressSnapshot snapshot;
  if (!IsProgressId(id)) return snapshot;
  try {
    Locked locked;
    if (!locked.table) return snapshot;
    const std::uint64_t now = Now();
    for (Slot& slot : locked.table->slot) {
      if (slot.state == kFree || !SameId(slot, id)) continue;
      if (Expired(slot, now)) {
        slot.state = kFree;  // removed a while after it ended
        return snapshot;
      }
      snapshot.bytes_read = slot.bytes_read;
      snapshot.total_bytes = slot.total;
      snapshot.started = slot.started;
      snapshot.updated = slot.updated;
      snapshot.file_name.assign(slot.name, std::min<std::size_t>(slot.name_length, kNameUnits));
      snapshot.done = slot.state == kDone;
      snapshot.failed = slot.state == kFailed;
      return snapshot;
    }
  } catch (...) {
    return ProgressSnapshot();  // out of memory for the name: nothing to show
  }
  return snapshot;
}

UploadProgress::~UploadProgress() {
  if (slot_ >= 0) End(true);
}

void UploadProgress::Start(TextView id, std::uint64_t total) noexcept {
  // One upload per page: a second GetInfo of the same object reads nothing
  // more of the body, and leaves what the first one published as it is.
  if (started_) return;
  started_ = true;
  bytes_read_ = 0;
  total_ = total;
  if (!IsProgressId(id)) return;
  Locked locked;
  if (!locked.table) return;
  const std::uint64_t now = Now();
  int chosen = -1;
  for (int i = 0; i < kSlots && chosen < 0; ++i) {
    if (locked.table->slot[i].state != kFree && SameId(locked.table->slot[i], id)) chosen = i;
  }
  for (int i = 0; i < kSlots && chosen < 0; ++i) {
    if (Expired(locked.table->slot[i], now)) chosen = i;
  }
  if (chosen < 0) return;  // the table is full of uploads in flight
  static std::atomic<std::uint32_t> counter{0};
  owner_ = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) | (counter.fetch_add(1) + 1);
  Slot& slot = locked.table->slot[chosen];
  std::memset(&slot, 0, sizeof slot);
  slot.state = kReading;
  slot.id_length = static_cast<std::uint32_t>(id.size());
  std::copy(id.begin(), id.end(), slot.id);
  slot.owner = owner_;
  slot.total = total;
  slot.started = now;
  slot.updated = now;
  slot_ = chosen;
  last_write_ = GetTickCount64();
}

void UploadProgress::Advance(std::uint64_t bytes) noexcept {
  bytes_read_ += bytes;
  if (slot_ < 0) return;
  // The count is written at most every 50 ms: a page polls twice a second.
  const ULONGLONG tick = GetTickCount64();
  if (tick - last_write_ < 50 && bytes_read_ < total_) return;
  last_write_ = tick;
  Locked locked;
  if (!locked.table) return;
  Slot& slot = locked.table->slot[slot_];
  if (slot.owner != owner_) {
    slot_ = -1;  // another upload of this identifier took the entry
    return;
  }
  slot.bytes_read = bytes_read_;
  slot.updated = Now();
}

void UploadProgress::FilePart(TextView name) noexcept {
  if (slot_ < 0) return;
  Locked locked;
  if (!locked.table) return;
  Slot& slot = locked.table->slot[slot_];
  if (slot.owner != owner_) {
    slot_ = -1;
    return;
  }
  const std::size_t length = std::min(name.size(), kNameUnits);
  std::copy_n(name.begin(), length, slot.name);
  slot.name_length = static_cast<std::uint32_t>(length);
  slot.bytes_read = bytes_read_;
  slot.updated = Now();
}

void UploadProgress::End(bool failed) noexcept {
  if (slot_ < 0) return;
  const int index = slot_;
  slot_ = -1;
  Locked locked;
  if (!locked.table) return;
  Slot& slot = locked.table->slot[index];
  if (slot.owner != owner_) return;
  slot.bytes_read = bytes_read_;
  slot.state = failed || Short() ? kFailed : kDone;
  slot.updated = Now();
}

}  // namespace pallun::win32
