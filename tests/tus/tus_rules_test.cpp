// The resumable road's rules without a socket: the protocol's parsers and
// answers (tus_protocol.h) and the store's promises after a crash (tus_store.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/tus_protocol.h"
#include "host/tus_store.h"

namespace pallun::host::tus {
namespace {

// A size is decimal digits alone, with no sign, space, prefix or exponent. The ceiling is 2^63 -
// 1, so 9223372036854775808 is refused although an unsigned 64-bit integer could hold it.
TEST(TusProtocol, Sizes) {
  EXPECT_EQ(ParseSize("0"), 0u);
  EXPECT_EQ(ParseSize("3221225472"), 3221225472u);  // 3 GiB
  EXPECT_EQ(ParseSize("9223372036854775807"), 9223372036854775807u);
  for (const char* bad : {"", "-1", "+1", "1 ", " 1", "0x10", "1e3", "9223372036854775808", "99999999999999999999"})
    EXPECT_FALSE(ParseSize(bad)) << bad;
}

TEST(TusProtocol, Base64AndMetadata) {
  // Lengths 0 to 4 meet each padding case. The last string gives its length explicitly because a
  // plain literal would end at its NUL byte.
  for (const std::string& text : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x80", 3)})
    EXPECT_EQ(DecodeBase64(EncodeBase64(text)), text);
  EXPECT_EQ(DecodeBase64("YQ"), "a");                    // padding left off
  // In "YR==" the sextets are 24 and 17, or 011000 010001. The first eight bits make "a" and the
  // remaining 0001 is not zero, whereas "YQ==" leaves 0000.
  for (const char* bad : {"Y", "YQ=x", "*Q==", "YR=="})  // a lone sextet, junk, bits left over
    EXPECT_FALSE(DecodeBase64(bad)) << bad;

  // A key without a value maps to the empty string, and the space after a comma is not part of the
  // next key.
  const auto meta = ParseMetadata("filename d29ybGRfZG9taW5hdGlvbl9wbGFuLnBkZg==,is_confidential, filetype YQ==");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("filename"), "world_domination_plan.pdf");
  EXPECT_EQ(meta->at("is_confidential"), "");
  EXPECT_EQ(meta->at("filetype"), "a");
  EXPECT_TRUE(ParseMetadata("")->empty());
  // In order: a repeated key, an empty pair, a value that is not Base64, a control byte in a key,
  // and a trailing comma. An empty header is still valid and gives an empty map.
  for (const char* bad : {"a YQ==,a YQ==", ",", "a ***", "k\x01 YQ==", "a YQ==,"})
    EXPECT_FALSE(ParseMetadata(bad)) << bad;
}

TEST(TusProtocol, Checksums) {
  ChecksumError error{};
  auto sum = ParseChecksum("sha1 Kq5sNclPz7QV2+lfQIuc6R7oRu0=", error);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->algorithm, Algorithm::kSha1);
  Hasher sha1(Algorithm::kSha1);
  sha1.Update("hello world", 11);
  EXPECT_EQ(sha1.Final(), sum->digest);
  struct Case {
    const char* text;
    ChecksumError error;
  };
  // The crc32 value is well-formed Base64, so the algorithm's name alone decides kUnknown. "YQ=="
  // decodes to one byte where SHA-1 needs 20.
  for (const Case& c : {Case{"crc32 AAAAAA==", ChecksumError::kUnknown}, Case{"sha1", ChecksumError::kBad},
                        Case{"sha1 YQ==", ChecksumError::kBad},  // a digest of the wrong length
                        Case{"md5 ***", ChecksumError::kBad}}) {
    EXPECT_FALSE(ParseChecksum(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  Hasher md5(Algorithm::kMd5), sha256(Algorithm::kSha256);
  EXPECT_EQ(md5.Final().size(), 16u);
  EXPECT_EQ(sha256.Final().size(), 32u);
}

TEST(TusProtocol, PathsAndConcatenation) {
  const std::string id(32, 'a');
  bool collection = false;
  EXPECT_EQ(UploadIdOf("/tus/", collection), "");
  EXPECT_TRUE(collection);
  EXPECT_EQ(UploadIdOf("/tus", collection), "");
  // The flag is shared by these calls and was true earlier, so UploadIdOf has to clear it for an
  // upload's path.
  EXPECT_EQ(UploadIdOf("/tus/" + id, collection), id);
  EXPECT_FALSE(collection);
  for (const std::string& bad :
       std::vector<std::string>{"/tus/" + id + "/", "/tus/../" + id, "/tus/" + std::string(32, 'A'), "/tus/abc",
                                "/tusx/" + id, "/tus//" + id})
    EXPECT_FALSE(UploadIdOf(bad, collection)) << bad;

  EXPECT_TRUE(ParseConcat("partial")->partial);
  const std::string other(32, 'b');
  // A part may be a path or an absolute URL. Only the ids are kept, in the order given, which is
  // the order of joining.
  auto final = ParseConcat("final;/tus/" + id + " http://host:8080/tus/" + other);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->parts, (std::vector<std::string>{id, other}));
  for (const std::string& bad :
       std::vector<std::string>{"final;", "final;/tus/", "final;/up/" + id, "final;http://host", "whole"})
    EXPECT_FALSE(ParseConcat(bad)) << bad;
}

TEST(TusProtocol, VersionAndBody) {
  TusHead head;
  head.method = "OPTIONS";
  EXPECT_FALSE(CheckVersion(head));  // OPTIONS needs no version
  head.method = "HEAD";
  // CheckVersion returns the refusal to send, or nothing when the request may go on.
  ASSERT_TRUE(CheckVersion(head));
  EXPECT_EQ(CheckVersion(head)->status, 412);
  EXPECT_EQ(*CheckVersion(head)->Find("Tus-Version"), "1.0.0");
  head.tus_resumable = "1.0.0";
  EXPECT_FALSE(CheckVersion(head));

  head.content_length = 5;
  head.content_type = "application/offset+octet-stream; charset=x";
  EXPECT_FALSE(CheckUploadBody(head));
  head.content_type = "application/octet-stream";
  EXPECT_EQ(CheckUploadBody(head)->status, 415);
  // The type is now acceptable, its case ignored, so the 411 can come only from the missing
  // length.
  head.content_type = "Application/Offset+Octet-Stream";
  head.content_length.reset();
  head.chunked = true;
  EXPECT_EQ(CheckUploadBody(head)->status, 411);
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

class TusStore : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("pallun-tus-store-" + std::to_string(::getpid()));
    // A killed run may have left a folder under the same process id. Nothing here creates the
    // folder again; that falls to Store.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(TusStore, NeverBeyondWhatIsOnDisk) {
  Store store(folder_, true);
  UploadState state;
  state.id = Store::NewId();
  EXPECT_TRUE(ValidId(state.id));
  EXPECT_NE(Store::NewId(), state.id);
  state.length = 100;
  state.metadata = "filename YQ==";
  state.expires = 1000;
  store.Create(state);
  // A state that counts more than the data file holds (the data never
  // reached the disk) is cut to the data file.
  state.offset = 50;
  store.Save(state);
  EXPECT_EQ(store.Load(state.id)->offset, 0u);
  // The descriptor belongs to the caller, and writing through it leaves the recorded offset at 50.
  const int fd = store.OpenData(state.id, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  // The smaller of the two counts wins: 50 recorded, 10 in the file.
  EXPECT_EQ(store.Load(state.id)->offset, 10u);
  // Bytes beyond the recorded offset were never acknowledged: opening for
  // the next PATCH drops them.
  state.offset = 4;
  store.Save(state);
  const int again = store.OpenData(state.id, 4);
  ::close(again);
  // Nothing was written after opening, so OpenData itself cut the file from 10 bytes to 4.
  EXPECT_EQ(std::filesystem::file_size(store.DataPath(state.id)), 4u);
  const auto loaded = store.Load(state.id);
  EXPECT_EQ(loaded->metadata, "filename YQ==");
  EXPECT_EQ(loaded->length, 100u);
  EXPECT_FALSE(store.Load(std::string(32, 'f')));
  EXPECT_FALSE(store.Load("../x"));
}

TEST_F(TusStore, OneRequestAtATimeAndTheSweep) {
  Store store(folder_, false);
  UploadState old, fresh;
  old.id = Store::NewId();
  old.expires = 100;
  fresh.id = Store::NewId();
  fresh.expires = 10000;
  store.Create(old);
  store.Create(fresh);
  EXPECT_TRUE(store.Lock(old.id));
  // A second Lock fails at once; if it waited, this single thread would hang.
  EXPECT_FALSE(store.Lock(old.id));
  // A held upload is left to the next sweep.
  const auto now = std::chrono::system_clock::from_time_t(200);
  EXPECT_EQ(store.Sweep(now, std::chrono::seconds(50)), 0u);
  store.Unlock(old.id);
  // A state write cut short by a crash leaves a ".new" file: swept away.
  std::ofstream(folder_ / (fresh.id + ".json.new")) << "{";
  // The count covers the expired upload but not the leftover file. Time 200 is already past 100 +
  // 50, yet this sweep drops only the data and keeps the record, marked expired.
  EXPECT_EQ(store.Sweep(now, std::chrono::seconds(50)), 1u);
  EXPECT_TRUE(store.Load(old.id)->expired);
  EXPECT_FALSE(std::filesystem::exists(store.DataPath(old.id)));
  EXPECT_FALSE(std::filesystem::exists(folder_ / (fresh.id + ".json.new")));
  // Expiry at 10000 seconds is long past by the real clock, so `expired` reflects what a sweep
  // recorded, not the time of loading.
  EXPECT_FALSE(store.Load(fresh.id)->expired);
  // The record of an expired upload goes `keep` after its expiry.
  store.Sweep(std::chrono::system_clock::from_time_t(151), std::chrono::seconds(50));
  // The record was due from 100 + 50 = 150, and the sweep ran at 151.
  EXPECT_FALSE(store.Load(old.id));
}

}  // namespace
}  // namespace pallun::host::tus
