// The byte search: every path (scalar, SSE2, AVX2, and Two-Way on its own)
// against a naive search over a table of vectors and over random data of a
// small alphabet, where near-misses are everywhere. Each filter path runs with
// its own budget and with none (Two-Way from the place after the first
// candidate that fails), so the hand-over is tested at every kind of place.
// The data is copied into a buffer of exactly its size, so a read past the
// end shows under ASan.
#include "parse/bytesearch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/whole_body_walk.h"

namespace pallun {
namespace {

// The first position of `key` in `data`, or npos.
std::size_t Naive(const std::string& data, const std::string& key) {
  if (key.size() > data.size()) return std::string::npos;
  for (std::size_t i = 0; i + key.size() <= data.size(); ++i) {
    if (std::memcmp(data.data() + i, key.data(), key.size()) == 0) return i;
  }
  return std::string::npos;
}

struct Vector {
  std::string label;
  std::string data;
  std::string key;
};

std::string Repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Places `key` into filler at `at`.
std::string WithKeyAt(std::size_t size, const std::string& key, std::size_t at, char filler = '.') {
  std::string data(size, filler);
  data.replace(at, key.size(), key);
  return data;
}

std::vector<Vector> Vectors() {
  std::vector<Vector> out;
  const std::string delimiter = "\r\n------WebKitFormBoundaryaJMUDcoEZ2FP8NPE";
  // Keys of every length the filter's blocks care about, placed at the start,
  // the end, and on each side of the 16- and 32-byte block edges.
  for (std::size_t k : {2, 3, 4, 7, 15, 16, 17, 31, 32, 33, 42, 63, 64, 65, 255, 300, 5000}) {
    std::string key;
    for (std::size_t i = 0; i < k; ++i) key += static_cast<char>('A' + (i * 7 + i / 26) % 26);
    for (std::size_t size : {k, k + 1, k + 15, k + 31, k + 64, k + 200}) {
      for (std::size_t at : {std::size_t{0}, size - k, (size - k) / 2}) {
        out.push_back({"len " + std::to_string(k) + " in " + std::to_string(size) + " at " + std::to_string(at),
                       WithKeyAt(size, key, at), key});
      }
    }
    for (std::size_t at : {13, 14, 15, 16, 17, 29, 30, 31, 32, 33, 62, 63, 64, 65, 95, 96, 97}) {
      out.push_back({"len " + std::to_string(k) + " across an edge at " + std::to_string(at),
                     WithKeyAt(at + k + 40, key, at), key});
    }
    // Near-misses: the key with its last byte, or a middle byte, changed, at
    // every offset of a stretch, then (or not) the key itself.
    std::string wrong_last = key;
    wrong_last.back() = '#';
    std::string wrong_middle = key;
    wrong_middle[k / 2] = '#';
    for (const std::string* miss : {&wrong_last, &wrong_middle}) {
      std::string data;
      for (std::size_t i = 0; i < std::min<std::size_t>(70, 20000 / k + 2); ++i) data += miss->substr(0, i % k) + *miss;
      out.push_back({"len " + std::to_string(k) + " near-misses only", data, key});
      out.push_back({"len " + std::to_string(k) + " near-misses then the key", data + key + *miss, key});
    }
    out.push_back({"len " + std::to_string(k) + " absent", std::string(k * 3 + 50, 'A'), key});
  }
  // The parser's own keys over body-like data.
  const std::string body = "--" + delimiter.substr(4) + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                           "x\r\n--" + delimiter.substr(4) + "\r\n\r\r\n\n" + delimiter.substr(0, 20) + "#" + delimiter;
  for (const char* key : {"\r\n", "; name=\"", "\r\n\r\n", "; filename=", "--"}) out.push_back({key, body, key});
  out.push_back({"delimiter", body, delimiter});

  // Data where the filter alone is quadratic: every place starts a near-copy
  // of a key of dashes. Short keys spend the filter's budget and go on with
  // Two-Way long before the match, which must resume exactly where the filter
  // stopped; long ones take Two-Way from the start.
  for (std::size_t k : {16, 33, 64, 80, 81, 600, 1024, 4097}) {
    const std::string dashes(k, '-');
    std::string data;
    for (std::size_t i = 0; i < std::max<std::size_t>(40, 8000 / k); ++i) data += std::string(k - 1, '-') + 'x';
    out.push_back({"dashes " + std::to_string(k) + " absent", data, dashes});
    out.push_back({"dashes " + std::to_string(k) + " at the end", data + dashes, dashes});
    std::string past = data;
    past += '-';
    past += dashes;
    past += 'x';
    out.push_back({"dashes " + std::to_string(k) + " one past a stop", past, dashes});
    std::string middle = data;
    middle.insert(data.size() / 2 + 3, dashes);
    out.push_back({"dashes " + std::to_string(k) + " in the middle", middle, dashes});
  }
  // Periodic and aperiodic long keys over data of their near-copies: both of
  // Two-Way's branches, and its memory of a matched prefix.
  const std::string periodic = Repeat("ab", 400) + "c";
  out.push_back({"periodic key, near-copies", Repeat(Repeat("ab", 399) + "c", 30) + periodic + "ab", periodic});
  out.push_back({"periodic key over its period", Repeat("ab", 8000), Repeat("ab", 700)});
  out.push_back({"periodic key found late", Repeat("ab", 8000) + "c", Repeat("ab", 700) + "c"});
  const std::string aperiodic = "z" + Repeat("a", 1200);
  out.push_back({"aperiodic key, near-copies", Repeat("z" + Repeat("a", 1199) + "b", 25) + aperiodic, aperiodic});
  const std::string rising = Repeat("aab", 300) + "aac";
  out.push_back({"key with a short border", Repeat("aab", 4000) + rising + "aab", rising});
  return out;
}

// A copy of the data in a buffer of exactly its size.
std::unique_ptr<unsigned char[]> Exact(const std::string& data) {
  auto copy = std::make_unique<unsigned char[]>(data.size() ? data.size() : 1);
  std::memcpy(copy.get(), data.data(), data.size());
  return copy;
}

// A path of the search (nullopt: Two-Way alone), and whether it hands over
// to Two-Way at once.
using Path = std::optional<SearchPath>;
using Param = std::tuple<Path, bool>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  const auto& [path, eager] = info.param;
  std::string name = "TwoWay";
  if (path == SearchPath::kScalar) name = "Scalar";
  if (path == SearchPath::kSse2) name = "Sse2";
  if (path == SearchPath::kAvx2) name = "Avx2";
  return name + (eager ? "NoBudget" : "");
}

class ByteSearchPath : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const auto& [path, eager] = GetParam();
    if (path && !search_paths::Available(*path)) GTEST_SKIP() << "this processor lacks the path";
  }
  // The position the path finds, or npos.
  std::size_t Find(const std::string& data, const std::string& key) const {
    const auto& [path, eager] = GetParam();
    if (key.size() > data.size()) return std::string::npos;
    const auto buffer = Exact(data);
    const SearchBudget none{0, 0};
    const unsigned char* hit =
        path ? search_paths::Search(*path, buffer.get(), data.size(), key, eager ? &none : nullptr)
             : search_paths::TwoWay(buffer.get(), data.size(), key);
    return hit ? static_cast<std::size_t>(hit - buffer.get()) : std::string::npos;
  }
};

TEST_P(ByteSearchPath, AgreesWithNaiveSearchOnEveryVector) {
  for (const Vector& v : Vectors()) {
    EXPECT_EQ(Find(v.data, v.key), Naive(v.data, v.key)) << v.label;
  }
}

// Random data over two or three letters, keys cut from it or made up: matches,
// near-misses and periodic keys at every turn, including keys long enough to
// go on with Two-Way.
TEST_P(ByteSearchPath, AgreesWithNaiveSearchOnRandomData) {
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    const int letters = 2 + round % 2;
    const std::size_t size = 1 + random() % (round % 10 == 0 ? 6000 : 300);
    std::string data(size, 'a');
    for (char& c : data) c = static_cast<char>('a' + random() % letters);
    const std::size_t k = std::min<std::size_t>(size, 2 + random() % (round % 7 == 0 ? 1500 : 40));
    if (k < 2) continue;
    std::string key;
    if (round % 3 == 0) {
      for (std::size_t i = 0; i < k; ++i) key += static_cast<char>('a' + random() % letters);
    } else {
      key = data.substr(random() % (size - k + 1), k);
      if (round % 3 == 2) key[random() % k] ^= 1;  // most often a near-miss
    }
    ASSERT_EQ(Find(data, key), Naive(data, key)) << "round " << round << ", key " << key << ", data " << data;
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, ByteSearchPath,
                         testing::Combine(testing::Values(Path(SearchPath::kScalar), Path(SearchPath::kSse2),
                                                          Path(SearchPath::kAvx2)),
                                          testing::Bool()),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(Alone, ByteSearchPath, testing::Values(Param(Path(), false)), ParamName);

// One KeySearch asked again and again over pieces of the same data, as the
// scanner asks for its delimiter chunk by chunk: after its filter has given
// way to Two-Way (the dashes), every later search starts on Two-Way with the
// key's factors made once, and must still find the first occurrence in each
// piece. Short keys and keys of two letters over random data too.
TEST(ByteSearch, KeySearchKeepsWhatItLearntAndStillFindsTheFirst) {
  std::mt19937 random(5);
  const std::string dashes = Repeat("-", 3000) + "x" + Repeat("-", 3000) + Repeat("-", 2500);
  for (const std::size_t k : {std::size_t{40}, std::size_t{81}, std::size_t{300}, std::size_t{2500}}) {
    std::string two(9000, 'a');
    for (char& c : two) c = static_cast<char>('a' + random() % 2);
    for (const std::string* data : {&dashes, static_cast<const std::string*>(&two)}) {
      const std::string key = data == &dashes ? Repeat("-", k) : two.substr(4000, k);
      KeySearch search(key);
      for (int round = 0; round < 200; ++round) {
        const std::size_t from = random() % data->size();
        const std::size_t size = random() % (data->size() - from + 1);
        const std::string piece = data->substr(from, size);
        const auto buffer = Exact(piece);
        const unsigned char* hit = search.Find(buffer.get(), piece.size());
        ASSERT_EQ(hit ? static_cast<std::size_t>(hit - buffer.get()) : std::string::npos, Naive(piece, key))
            << "key of " << k << ", round " << round;
      }
    }
  }
}

// The reference walk's searches, whatever path the processor chose: empty and
// one-byte keys, a start past the end, runs clipped to the body.
TEST(ByteSearch, BodyViewPositions) {
  const std::string text = "--b\r\nab; name=\"x\"\r\n\r\nvalue\r\n--b--\r\n";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const reference::BodyView body({bytes, text.size()});
  EXPECT_EQ(body.Find("", 7), 7);
  EXPECT_EQ(body.Find("\r", 1), 4);
  EXPECT_EQ(body.Find("\r\n", 5), 18);
  EXPECT_EQ(body.Find("--b", 2), 29);
  EXPECT_EQ(body.Find("--b", 30), 0);
  EXPECT_EQ(body.Find("--", 100), 0);
  EXPECT_EQ(body.Find(text, 1), 1);
  EXPECT_EQ(body.Find(text + "!", 1), 0);
  EXPECT_TRUE(body.RunContains(8, 8, "; name="));
  EXPECT_TRUE(body.RunContains(8, 7, "; name="));
  EXPECT_FALSE(body.RunContains(8, 6, "; name="));
  EXPECT_FALSE(body.RunContains(9, 20, "; name="));
  for (const Vector& v : Vectors()) {
    const auto buffer = Exact(v.data);
    const reference::BodyView view({buffer.get(), v.data.size()});
    const std::size_t naive = Naive(v.data, v.key);
    EXPECT_EQ(view.Find(v.key, 1), naive == std::string::npos ? 0 : static_cast<std::int64_t>(naive) + 1) << v.label;
  }
}

}  // namespace
}  // namespace pallun
