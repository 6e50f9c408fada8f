// SHA-256 against the examples of FIPS 180-4 (and NIST's published long
// message), piecewise updates against one whole update, and against the
// system's sha256sum on messages around every block boundary.
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

std::string hex_of(const std::string& message) {
  // 64 hex digits and the terminating NUL, which the conversion to std::string on return relies
  // on.
  char hex[65];
  sha256_hex(message.data(), message.size(), hex);
  return hex;
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex_of(c.message), c.digest) << c.message.size() << " bytes";
}

TEST(Sha256, PiecesEqualTheWhole) {
  std::string message(1000, '\0');
  // 31 is odd, so the byte values repeat only after 256 positions; neighbouring 64-byte blocks
  // differ, and mixing them up shows in the digest.
  for (size_t i = 0; i < message.size(); i++) message[i] = static_cast<char>(i * 31 + 7);
  const std::string whole = hex_of(message);
  // Sizes around the 64-byte block: 1 and 3 fill it slowly, 63 and 65 drift across its boundary,
  // 64 stays on it, 200 spans several blocks in one call.
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
    Sha256 hash;
    sha256_init(&hash);
    for (size_t at = 0; at < message.size(); at += piece) {
      sha256_update(&hash, message.data() + at, std::min(piece, message.size() - at));
    }
    uint8_t digest[32];
    sha256_final(&hash, digest);
    char hex[65];
    sha256_to_hex(digest, hex);
    EXPECT_EQ(std::string(hex), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, AgreesWithSha256sum) {
  TempDir dir;
  // Padding takes at least 9 bytes, a 0x80 and the 8-byte length: 55 + 9 = 64 still fits one
  // block, 56 needs a second, and 119 and 120 repeat that one block later.
  for (size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 70000u}) {
    std::string message(size, '\0');
    for (size_t i = 0; i < size; i++) message[i] = static_cast<char>((i * i + size) >> 2);
    std::string name = "m";
    name += std::to_string(size);
    const std::string path = dir.file(name);
    write_file(path, std::vector<uint8_t>(message.begin(), message.end()));
    // stderr joins the pipe, so a shell's complaint about a missing command lands in line and from
    // there in the skip message.
    FILE* pipe = popen(("sha256sum '" + path + "' 2>&1").c_str(), "r");
    char line[128] = {};
    bool got = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    // Closed before the check below, because GTEST_SKIP returns from the test at once.
    if (pipe != nullptr) pclose(pipe);
    // The Windows build runs under Wine, where there is no sha256sum.
    if (!got || std::string(line).find_first_not_of("0123456789abcdef") != 64) {
      GTEST_SKIP() << "sha256sum is not available here: " << line;
    }
    EXPECT_EQ(std::string(line, 64), hex_of(message)) << size << " bytes";
  }
}

}  // namespace
