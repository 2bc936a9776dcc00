/*
 * Checks sha256_hex against fixed expected digests for generated inputs of chosen lengths.
 */
#include "tree_digest.hpp"

#include <gtest/gtest.h>

#include <string>

// Lengths around the 55/56/64-byte edges where the padding spills into another block.
TEST(Sha256, MatchesKnownDigestsAcrossTheBlockEdges) {
  const struct {
    std::size_t length;
    const char* digest;
  } cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {55, "8af594de0e003fdee5c8bb088216c824349b4137070f559574f4a4bddd27b714"},
      {56, "db81bc2bfd43620591df192139062da77d4c376f1888ea3d2190bd07c8d901f9"},
      {63, "bd535b38bf0d0d1a09d370b7e34b2696cea3767801a45d5611a4aaa6954e8527"},
      {64, "292be91abe8c0909fe3d26575af5755eee74d23816dc68c3ba41765136967654"},
      {65, "ba65aedf7884642499a59ae124894611d986cf429e69f569488048af3a99e25a"},
      {1000, "59425e4412e296fc74736673ce067027f384203f59c0d2c3e6be7b13347b3ffc"},
  };
  // A 55-byte input plus the 0x80 byte plus 8 length bytes fills exactly 64 bytes, one block,
  // while 56 bytes needs a second block.
  for (const auto& c : cases) {
    std::string bytes;
    // This gives a repeatable byte pattern: i = 0, 1, 2 give 0, 7, 14, and the modulus keeps each
    // value below 256.
    for (std::size_t i = 0; i < c.length; ++i) bytes += static_cast<char>((i * 7) % 251);
    EXPECT_EQ(sha256_hex(bytes), c.digest) << c.length;
  }
}
