// The random UUID texts of the process layer: the plain one (the fixture's file name) and the
// one made in locked memory (the fixture's password) have the same form.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Ferrowick/Foundation.h"

namespace {

// Upper-case 8-4-4-4-12 hexadecimal, version 4, RFC 4122 variant.
bool isVersion4Text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

TEST(UuidText, PlainAndLockedTextsAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string plain = newUUIDString();
    const SecureBytes locked = newSecretUUIDString();
    EXPECT_TRUE(isVersion4Text(plain)) << plain;
    EXPECT_TRUE(isVersion4Text(locked.view()));
    seen.insert(plain);
    seen.insert(std::string(locked.view()));
  }
  EXPECT_EQ(seen.size(), 128u);
}

}  // namespace
