// The object store's settings and key encoding, without a store: what
// MakeStore refuses before any request, and the canonical encoding of keys
// the signature covers.
#include "host/store_s3.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace pallun::host::store {
namespace {

// Feeds MakeStore good and bad option sets and checks which it accepts, what key a file name gets,
// and how EncodeKey escapes bytes. The fixture puts a full pair of credentials in the environment
// before each of its tests, so a throw points to the setting under test. The credentials test then
// removes half of that pair itself.
TEST(StoreKeys, EncodesAllButUnreservedAndSlash) {
  EXPECT_EQ(EncodeKey("forms/a-b_c.d~e.txt"), "forms/a-b_c.d~e.txt");
  // Space is byte 0x20 and the parentheses are 0x28 and 0x29, hence %20, %28 and %29.
  EXPECT_EQ(EncodeKey("forms/again (2).txt"), "forms/again%20%282%29.txt");
  EXPECT_EQ(EncodeKey("a+b=c&d?e#f%"), "a%2Bb%3Dc%26d%3Fe%23f%25");
  EXPECT_EQ(EncodeKey("\xE6\x8A\xA5.txt"), "%E6%8A%A5.txt");  // UTF-8 bytes, upper-case hex
}

class StoreSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("AWS_ACCESS_KEY_ID", "key", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  }
  void TearDown() override {
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
  }
  static StoreOptions Options(const std::string& store) {
    StoreOptions o;
    o.store = store;
    o.endpoint = "http://127.0.0.1:1";
    return o;
  }
};

TEST_F(StoreSettings, NoStoreWithoutTheOption) { EXPECT_EQ(MakeStore(StoreOptions{}), nullptr); }

TEST_F(StoreSettings, KeysTakeThePrefixAsAFolder) {
  EXPECT_EQ(MakeStore(Options("s3://bucket/forms"))->KeyOf("a.txt"), "forms/a.txt");
  EXPECT_EQ(MakeStore(Options("s3://bucket/forms/"))->KeyOf("a.txt"), "forms/a.txt");
  EXPECT_EQ(MakeStore(Options("s3://bucket"))->KeyOf("a.txt"), "a.txt");
}

TEST_F(StoreSettings, RefusesBadSettings) {
  // In order: no scheme, an empty bucket, a two-letter bucket where S3 wants at least three
  // characters, an upper-case letter, another scheme.
  for (const char* store : {"bucket/forms", "s3://", "s3://ab/x", "s3://Bucket/x", "http://bucket/x"}) {
    EXPECT_THROW(MakeStore(Options(store)), std::invalid_argument) << store;
  }
  StoreOptions o = Options("s3://bucket/x");
  // 1 << 20 is 1,048,576 bytes, under the 5 MiB that S3 demands of every part but the last.
  o.part_size = 1 << 20;
  EXPECT_THROW(MakeStore(o), std::invalid_argument);
  o = Options("s3://bucket/x");
  o.endpoint = "ftp://host";
  EXPECT_THROW(MakeStore(o), std::invalid_argument);
  o = Options("s3://bucket/x");
  o.parallel_parts = 0;
  EXPECT_THROW(MakeStore(o), std::invalid_argument);
}

TEST_F(StoreSettings, CredentialsFromTheEnvironmentOrAFile) {
  unsetenv("AWS_SECRET_ACCESS_KEY");
  EXPECT_THROW(MakeStore(Options("s3://bucket/x")), std::invalid_argument);
  const std::string path = ::testing::TempDir() + "store_credentials";
  {
    // The inner block closes the stream, so the text is written out before MakeStore reads it.
    std::ofstream f(path);
    f << "[default]\n# a comment\naws_access_key_id = key\n aws_secret_access_key=secret \n";
  }
  StoreOptions o = Options("s3://bucket/x");
  o.credentials_file = path;
  EXPECT_NE(MakeStore(o), nullptr);
  {
    // Opening the file again truncates it, so the secret is now in neither the file nor the
    // environment.
    std::ofstream f(path);
    f << "aws_access_key_id = key\n";
  }
  EXPECT_THROW(MakeStore(o), std::invalid_argument);
  o.credentials_file = path + ".missing";
  EXPECT_THROW(MakeStore(o), std::invalid_argument);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace pallun::host::store
