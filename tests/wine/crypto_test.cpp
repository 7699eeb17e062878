// SHA-256, HMAC-SHA256 and the random source through BCrypt, against published vectors.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/crypto.h"
#include "util/hex.h"

namespace qvx {
namespace {

struct HashCase {
  std::string data;
  std::string digest;
};

class Sha256Vector : public testing::TestWithParam<HashCase> {};

TEST_P(Sha256Vector, Matches) {
  EXPECT_EQ(toHex(platform::sha256(GetParam().data)), GetParam().digest);
}

// FIPS 180-2 examples.
INSTANTIATE_TEST_SUITE_P(
    Crypto, Sha256Vector,
    testing::Values(
        HashCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        HashCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        HashCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        HashCase{std::string(1000000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

struct HmacCase {
  std::string key;
  std::string data;
  std::string mac;
};

class HmacVector : public testing::TestWithParam<HmacCase> {};

TEST_P(HmacVector, Matches) {
  EXPECT_EQ(toHex(platform::hmacSha256(GetParam().key, GetParam().data)), GetParam().mac);
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block), and an empty key.
INSTANTIATE_TEST_SUITE_P(
    Crypto, HmacVector,
    testing::Values(
        HmacCase{std::string(20, '\x0b'), "Hi There",
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Jefe", "what do ya want for nothing?",
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}));

TEST(Crypto, ConcurrentDigestsAgree) {
  const std::string want = platform::hmacSha256("Jefe", "what do ya want for nothing?");
  const std::string wantSha = platform::sha256("abc");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (platform::hmacSha256("Jefe", "what do ya want for nothing?") != want) ++bad;
        if (platform::sha256("abc") != wantSha) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Crypto, RandomBytesHaveTheLengthAndDiffer) {
  EXPECT_EQ(platform::randomBytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string r = platform::randomBytes(32);
    ASSERT_EQ(r.size(), 32u);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 16u);
  // Every byte value turns up in a large draw (a stuck or short fill would not).
  std::string big = platform::randomBytes(1 << 16);
  std::set<unsigned char> values(big.begin(), big.end());
  EXPECT_EQ(values.size(), 256u);
}

}  // namespace
}  // namespace qvx
