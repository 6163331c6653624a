// Locked byte buffers: what appends, moves and explicit copies leave behind.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "Ferrowick/Foundation.h"

namespace {

// Letters cycle by absolute offset, so a piece that lands out of place or order changes the
// compared text; with pieces of 7, the piece at offset 14 is "opqrstu".
TEST(SecureBytes, AppendsInPiecesOfEverySizeKeepEveryByteInOrder) {
  struct Case {
    const char* name;
    std::size_t piece;
    std::size_t total;
  };
  const Case cases[] = {
      {"one byte at a time, past several growths", 1, 1000},
      {"pieces that straddle the room left", 7, 500},
      {"one piece larger than any doubling", 5000, 5000},
  };
  for (const Case& c : cases) {
    SecureBytes bytes;
    std::string expected;
    // The last piece may overshoot the total: with 7-byte pieces and a total of 500, 72 pieces
    // give 504 bytes, which is why sizes are checked against `expected` rather than `c.total`.
    for (std::size_t at = 0; at < c.total; at += c.piece) {
      std::string piece;
      for (std::size_t i = 0; i < c.piece; ++i) piece += static_cast<char>('a' + (at + i) % 26);
      bytes.append(piece.data(), piece.size());
      expected += piece;
    }
    EXPECT_EQ(bytes.size(), expected.size()) << c.name;
    EXPECT_EQ(bytes.view(), expected) << c.name;
  }
}

TEST(SecureBytes, AppendingItsOwnBytesWhileGrowingDoublesThem) {
  SecureBytes bytes(std::string_view("abc"));
  // The source range lies inside the buffer being appended to; each append must still copy the
  // bytes as they were, so "abc" becomes 6 and then 12 bytes.
  bytes.append(bytes.data(), bytes.size());
  bytes.append(bytes.data(), bytes.size());
  EXPECT_EQ(bytes.view(), "abcabcabcabc");
}

TEST(SecureBytes, MovesHandOverTheBytesAndCopiesAreIndependent) {
  SecureBytes original(std::string_view("secret"));
  original.append("!", 1);
  SecureBytes copy = original.copy();
  SecureBytes moved = std::move(original);
  EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): the move empties it
  EXPECT_EQ(moved.view(), "secret!");
  EXPECT_EQ(copy, moved);
  copy.append("?", 1);
  moved.append("*", 1);
  EXPECT_EQ(copy.view(), "secret!?");
  EXPECT_EQ(moved.view(), "secret!*");
  // Move assignment over a buffer that already holds bytes must drop them and take the other's.
  moved = std::move(copy);
  EXPECT_EQ(moved.view(), "secret!?");
  // After clear() the buffer must take appends again from an empty start.
  moved.clear();
  moved.append("x", 1);
  EXPECT_EQ(moved.view(), "x");
}

}  // namespace
