#include "bench/workloads.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pallun::bench {

namespace {

// splitmix64: fast, seedable, good enough to make data no search can predict.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void Fill(char* out, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      std::uint64_t v = Next();
      memcpy(out + i, &v, 8);
    }
    std::uint64_t v = Next();
    memcpy(out + i, &v, size - i);
  }

 private:
  std::uint64_t state_;
};

// Chromium's boundary: the fixed prefix and 16 characters from A-Z, a-z, 0-9.
std::string ChromiumBoundary(Random& random) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string boundary = "----WebKitFormBoundary";
  for (int i = 0; i < 16; ++i) boundary += kAlphabet[random.Next() % 62];
  return boundary;
}

class BodyWriter {
 public:
  explicit BodyWriter(Workload& w, std::size_t expected_size) : w_(w) { w_.body.reserve(expected_size); }

  void TextField(std::string_view name, std::string_view value) {
    Open();
    w_.body += "Content-Disposition: form-data; name=\"";
    w_.body += name;
    w_.body += "\"\r\n\r\n";
    w_.body += value;
    w_.body += "\r\n";
    ++w_.parts;
  }
  // Appends the part's headers; the caller appends `size` data bytes at the
  // returned offset (the body is resized to hold them), then calls EndFile.
  char* FileField(std::string_view name, std::string_view file_name, std::size_t size) {
    Open();
    w_.body += "Content-Disposition: form-data; name=\"";
    w_.body += name;
    w_.body += "\"; filename=\"";
    w_.body += file_name;
    w_.body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::size_t at = w_.body.size();
    w_.body.resize(at + size);
    w_.body += "\r\n";
    ++w_.parts;
    ++w_.file_parts;
    w_.file_bytes += size;
    return w_.body.data() + at;
  }
  void Close() {
    w_.body += "--";
    w_.body += w_.boundary;
    w_.body += "--\r\n";
    // Random data could hold the delimiter only by a chance of about 2^-336;
    // the near-delimiter data is built never to. Either would change the
    // workload, so it is checked once here.
    if (CountDelimiters(w_.body, w_.boundary) != w_.parts) throw std::logic_error("workload holds a stray delimiter");
  }

 private:
  void Open() {
    w_.body += "--";
    w_.body += w_.boundary;
    w_.body += "\r\n";
  }
  Workload& w_;
};

std::string Numbered(const char* format, std::size_t i) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, i);
  return buffer;
}

}  // namespace

Workload LargeFile(std::size_t file_size, std::uint64_t seed) {
  Random random(seed);
  Workload w;
  w.boundary = ChromiumBoundary(random);
  BodyWriter out(w, file_size + 1024);
  out.TextField("title", "Quarterly figures");
  random.Fill(out.FileField("file1", "archive.bin", file_size), file_size);
  out.TextField("note", "uploaded from the benchmark");
  out.Close();
  return w;
}

Workload ManyFields(std::size_t count, std::uint64_t seed) {
  Random random(seed);
  Workload w;
  w.boundary = ChromiumBoundary(random);
  BodyWriter out(w, count * 120 + 64);
  for (std::size_t i = 0; i < count; ++i) {
    // Names and values of Chromium's form encoding: "f00001" = "value of field 00001" (20 bytes).
    out.TextField(Numbered("f%05zu", i), Numbered("value of field %05zu", i));
  }
  out.Close();
  return w;
}

Workload ManyFiles(std::size_t count, std::size_t part_size, std::uint64_t seed) {
  Random random(seed);
  Workload w;
  w.boundary = ChromiumBoundary(random);
  BodyWriter out(w, count * (part_size + 200) + 64);
  for (std::size_t i = 0; i < count; ++i) {
    random.Fill(out.FileField(Numbered("file%04zu", i), Numbered("part%04zu.bin", i), part_size), part_size);
  }
  out.Close();
  return w;
}

Workload NearDelimiters(std::size_t file_size, std::uint64_t seed) {
  Random random(seed);
  Workload w;
  w.boundary = ChromiumBoundary(random);
  const std::string delimiter = "\r\n--" + w.boundary;
  // One period of the data: bare line ends, then the delimiter cut short at
  // every length from 1 to its length - 1, each followed by '#' (a byte no
  // delimiter holds) and a CR LF, then a few random bytes.
  std::string period = "\r\n\r\n\r\r\n\n--\r\n";
  for (std::size_t k = 1; k < delimiter.size(); ++k) {
    period.append(delimiter, 0, k);
    period += "#\r\n";
  }
  std::string noise(61, '\0');
  random.Fill(noise.data(), noise.size());
  period += noise;

  BodyWriter out(w, file_size + 1024);
  out.TextField("title", "line ends");
  char* data = out.FileField("file1", "crlf.bin", file_size);
  for (std::size_t at = 0; at < file_size; at += period.size()) {
    memcpy(data + at, period.data(), std::min(period.size(), file_size - at));
  }
  out.TextField("note", "near delimiters");
  out.Close();
  return w;
}

Workload LongDelimiter(std::size_t file_size, std::size_t line, std::uint64_t seed) {
  (void)seed;  // nothing random: the body is the worst case by construction
  if (line < 4) throw std::invalid_argument("the boundary line needs at least 4 dashes");
  Workload w;
  w.boundary.assign(line - 2, '-');  // the first line is "--" + boundary: `line` dashes
  BodyWriter out(w, file_size + 3 * line + 1024);
  char* data = out.FileField("file1", "dashes.bin", file_size);
  // Runs of line - 1 dashes, each ended by an 'x': one dash short of the delimiter.
  memset(data, '-', file_size);
  for (std::size_t at = line - 1; at < file_size; at += line) data[at] = 'x';
  out.Close();
  return w;
}

Workload LargeFileOfSize(std::size_t total, std::uint64_t seed) {
  const std::size_t overhead = LargeFile(0, seed).body.size();
  if (total < overhead)
    throw std::invalid_argument("a body of this layout needs at least " + std::to_string(overhead) + " bytes");
  return LargeFile(total - overhead, seed);
}

Workload NameFlood(std::size_t count, bool colliding, std::uint64_t seed) {
  Random random(seed);
  Workload w;
  w.boundary = ChromiumBoundary(random);
  // The index as it stood: std::unordered_map over the names, with room
  // reserved for every row and the spare slot. A name's bucket is its
  // std::hash modulo the bucket count; the names kept are those of the first
  // name's bucket. About one candidate in `buckets` is kept, so the candidates
  // are tried on every processor, in numbered blocks whose hits are taken in
  // block order: the names do not depend on the number of threads.
  std::unordered_map<std::u16string_view, std::int32_t> index;
  index.reserve(count + 1);
  const std::size_t buckets = index.bucket_count();
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  const std::uint64_t base = random.Next();
  auto candidate = [&](std::uint64_t number) {
    Random bits_of(base + number);
    std::uint64_t bits = bits_of.Next();
    std::string name(8, '\0');
    for (std::size_t i = 0; i < 8; ++i, bits >>= 6) name[i] = kAlphabet[bits & 63];
    return name;
  };
  auto bucket_of = [&](const std::string& name) {
    const std::u16string wide(name.begin(), name.end());
    return std::hash<std::u16string_view>{}(wide) % buckets;
  };
  const std::size_t target = bucket_of(candidate(0));

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // About one round of blocks finds every name.
  const std::uint64_t block = std::clamp<std::uint64_t>(count * buckets / threads + 1, 1 << 12, 1 << 20);
  std::unordered_set<std::string> taken;
  std::vector<std::string> names;
  names.reserve(count);
  for (std::uint64_t n = 0; !colliding && names.size() < count; ++n) {
    std::string name = candidate(n);
    if (taken.insert(name).second) names.push_back(std::move(name));
  }
  for (std::uint64_t first_block = 0; names.size() < count; first_block += threads) {
    std::vector<std::vector<std::string>> hits(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::uint64_t from = (first_block + t) * block;
        for (std::uint64_t n = from; n < from + block; ++n) {
          std::string name = candidate(n);
          if (bucket_of(name) == target) hits[t].push_back(std::move(name));
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (auto& block : hits) {
      for (std::string& name : block) {
        if (names.size() < count && taken.insert(name).second) names.push_back(std::move(name));
      }
    }
  }
  BodyWriter out(w, count * 120 + 64);
  for (std::size_t i = 0; i < count; ++i) out.TextField(names[i], Numbered("value of field %05zu", i));
  out.Close();
  return w;
}

Workload TinyParts(std::size_t count) {
  Workload w;
  w.boundary = "z";
  w.body.reserve(count * 21 + 16);
  // Only what the parser needs of a part: the delimiter line, the name key, the
  // blank line that ends the headers, the CR LF before the next delimiter.
  for (std::size_t i = 0; i < count; ++i) {
    w.body += "--z\r\n; name=\"";
    w.body += static_cast<char>('a' + i % 26);
    w.body += "\"\r\n\r\n\r\n";
  }
  w.body += "--z--\r\n";
  w.parts = count;
  return w;
}

Workload ByName(std::string_view name, double scale) {
  auto scaled = [scale](double n) { return static_cast<std::size_t>(std::max(1.0, std::round(n * scale))); };
  if (name == "A") return LargeFile(scaled(256.0 * 1024 * 1024));
  if (name == "B") return ManyFields(scaled(20000));
  if (name == "C") return ManyFiles(scaled(2000), 64 * 1024);
  if (name == "D") return NearDelimiters(scaled(64.0 * 1024 * 1024));
  const auto long_delimiter = [&] {
    return LongDelimiter(scaled(16.0 * 1024 * 1024), std::max<std::size_t>(256, scaled(128.0 * 1024)));
  };
  if (name == "E") return long_delimiter();
  if (name == "E-normal") return LargeFileOfSize(long_delimiter().body.size());
  if (name == "F") return NameFlood(scaled(16384), true);
  if (name == "F-normal") return NameFlood(scaled(16384), false);
  if (name == "G") return TinyParts(scaled(580000));
  throw std::invalid_argument("unknown workload '" + std::string(name) + "' (A to G, E-normal or F-normal)");
}

std::size_t CountDelimiters(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::size_t count = 0;
  const char* at = body.data();
  const char* end = body.data() + body.size();
  while (const void* hit = memmem(at, static_cast<std::size_t>(end - at), delimiter.data(), delimiter.size())) {
    ++count;
    at = static_cast<const char*>(hit) + delimiter.size();
  }
  return count;
}

}  // namespace pallun::bench
