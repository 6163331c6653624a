// How strong a new keychain password is, judged by libpwquality (and the cracklib dictionary it
// consults). The library is opened only when a new password is asked for (a keychain created, a
// password changed): every other run leaves it unmapped.
#pragma once

#include <string>

#include "Ferrowick/Foundation.h"

namespace keychain {

// Scores below this (of libpwquality's 0 to 100) are weak: the mark below which GNOME's account
// settings call a password "weak".
inline constexpr int weakScoreBelow = 50;

struct PasswordQuality {
  bool weak = true;
  int score = -1;      // libpwquality's 0..100; -1 when a check failed or it couldn't judge
  std::string reason;  // why it is weak, in Chinese (empty when it isn't)
};

// libpwquality's own defaults (at least 8 characters, not based on a dictionary word, not a
// palindrome or a systematic run, ...), never a configuration file, so the judgement is the same
// on every machine; then the score. Without the library every password is weak (unjudged); without
// the dictionary the dictionary check is left out.
PasswordQuality assessPassword(const SecureBytes& password);

// What the quality bar shows for it: the score, negative (and at most 49) when weak, so a bar
// that colours unacceptable values says so while it is typed.
int qualityBarValue(const PasswordQuality& quality, std::size_t length);

}  // namespace keychain
