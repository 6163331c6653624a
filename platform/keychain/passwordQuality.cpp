/*
 * Judges a new password with libpwquality, loaded at run time through dlopen, and turns the
 * library's answer into a score, a weak flag and a Chinese reason. pwquality() resolves the
 * library's five entry points once and hands them out only when all of them were found.
 * assessPassword silences standard error with QuietStandardError and checks the password under the
 * default settings. When cracklib couldn't load its dictionary, it checks again with the
 * dictionary check off. Negative results are mapped to text through reasonFor and
 * dictionaryReason. qualityBarValue turns the outcome into the signed value a strength bar shows.
 */
#include "platform/keychain/passwordQuality.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwquality.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/files/uniqueFd.h"

namespace keychain {

namespace {

// When this library can't be opened, every password comes out weak, with the "could not load"
// reason.
constexpr const char* library = "libpwquality.so.1";

struct Pwquality {
  decltype(&::pwquality_default_settings) defaultSettings = nullptr;
  decltype(&::pwquality_free_settings) freeSettings = nullptr;
  decltype(&::pwquality_set_int_value) setInt = nullptr;
  decltype(&::pwquality_get_int_value) getInt = nullptr;
  decltype(&::pwquality_check) check = nullptr;
};

// Opened on first use and kept: cracklib keeps state of its own.
const Pwquality* pwquality() {
  // The lambda runs once per process, even when dlopen fails. The handle is never closed.
  static const Pwquality loaded = [] {
    Pwquality calls;
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    // A failed dlopen leaves every pointer null, so pwquality() returns nullptr on every later
    // call too.
    if (handle == nullptr) return calls;
    calls.defaultSettings = reinterpret_cast<decltype(calls.defaultSettings)>(
        dlsym(handle, "pwquality_default_settings"));
    calls.freeSettings =
        reinterpret_cast<decltype(calls.freeSettings)>(dlsym(handle, "pwquality_free_settings"));
    calls.setInt =
        reinterpret_cast<decltype(calls.setInt)>(dlsym(handle, "pwquality_set_int_value"));
    calls.getInt =
        reinterpret_cast<decltype(calls.getInt)>(dlsym(handle, "pwquality_get_int_value"));
    calls.check = reinterpret_cast<decltype(calls.check)>(dlsym(handle, "pwquality_check"));
    return calls;
  }();
  // If any one symbol is missing, the library is treated as absent.
  const bool complete = loaded.defaultSettings && loaded.freeSettings && loaded.setInt &&
                        loaded.getInt && loaded.check;
  return complete ? &loaded : nullptr;
}

// cracklib's reasons come as English text (this program sets no locale).
std::string dictionaryReason(const char* said) {
  // A null auxerror becomes empty text and falls through to the generic reason.
  const std::string_view text = said != nullptr ? said : "";
  // The first substring that matches wins. Text containing both "dictionary" and "short" gets the
  // dictionary reason.
  if (text.find("dictionary") != std::string_view::npos) return "基于字典中的单词";
  if (text.find("simplistic") != std::string_view::npos)
    return "过于简单或有规律（如连续的字母或数字）";
  if (text.find("DIFFERENT") != std::string_view::npos) return "其中不同的字符太少";
  if (text.find("short") != std::string_view::npos) return "太短";
  return "未通过字典检查";
}

std::string reasonFor(int code, void* auxerror, int minimumLength) {
  switch (code) {
    case PWQ_ERROR_MIN_LENGTH:
      // With minimumLength 8, the text reads "太短（至少需要 8 个字符）".
      return "太短（至少需要 " + std::to_string(minimumLength) + " 个字符）";
    case PWQ_ERROR_CRACKLIB_CHECK:
      return dictionaryReason(static_cast<const char*>(auxerror));
    case PWQ_ERROR_PALINDROME:
      return "是回文（正读反读都一样）";
    case PWQ_ERROR_MIN_CLASSES:
    case PWQ_ERROR_MIN_DIGITS:
    case PWQ_ERROR_MIN_UPPERS:
    case PWQ_ERROR_MIN_LOWERS:
    case PWQ_ERROR_MIN_OTHERS:
      return "包含的字符种类太少";
    case PWQ_ERROR_MAX_CONSECUTIVE:
    case PWQ_ERROR_MAX_CLASS_REPEAT:
    case PWQ_ERROR_MAX_SEQUENCE:
      return "含有过多重复或连续的字符";
    default:
      return "未通过密码强度检查";
  }
}

// cracklib reports a dictionary it can't open with perror(), but standard error is the tool's,
// for its one message line: the library's calls run with it on /dev/null (nothing else of ours
// writes meanwhile: the prompt is waiting for this answer).
class QuietStandardError {
 public:
  QuietStandardError() {
    // F_DUPFD_CLOEXEC with 3 places the saved copy above descriptors 0 to 2 and keeps it out of
    // child processes.
    saved_.reset(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    const files::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    // Set only if all three steps succeed. Otherwise standard error is left as it was, and the
    // destructor restores nothing.
    quiet_ = saved_ && null && dup2(null.get(), STDERR_FILENO) == STDERR_FILENO;
  }
  ~QuietStandardError() {
    // Puts the original standard error back. saved_ closes its own copy afterwards.
    if (quiet_) dup2(saved_.get(), STDERR_FILENO);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;
  // False when standard error could not be set aside: the library must not be called then.
  bool quiet() const { return quiet_; }

 private:
  files::UniqueFd saved_;
  bool quiet_ = false;
};

// A missing dictionary is recognised only by the substring "error loading" in cracklib's message.
bool dictionaryMissing(int code, void* auxerror) {
  const char* said = static_cast<const char*>(auxerror);
  return code == PWQ_ERROR_CRACKLIB_CHECK && said != nullptr &&
         std::strstr(said, "error loading") != nullptr;
}

}  // namespace

PasswordQuality assessPassword(const SecureBytes& password) {
  PasswordQuality quality;
  QuietStandardError quiet;
  // When standard error can't be silenced, the library is not touched, and the result is the same
  // as having no library.
  const Pwquality* calls = quiet.quiet() ? pwquality() : nullptr;
  pwquality_settings_t* settings = calls != nullptr ? calls->defaultSettings() : nullptr;
  // The result stays weak with a score of -1.
  if (settings == nullptr) {
    quality.reason = "无法评估其强度（未能加载 libpwquality）";
    return quality;
  }
  // A C string for the library, still in locked memory.
  SecureBytes text(password.size() + 1);
  if (!password.empty()) std::memcpy(text.data(), password.data(), password.size());
  const char* pin = reinterpret_cast<const char*>(text.data());
  void* auxerror = nullptr;
  // Returns a score from 0 to 100, or a negative PWQ_ERROR code with details in auxerror.
  int result = calls->check(settings, pin, nullptr, nullptr, &auxerror);
  if (dictionaryMissing(result, auxerror)) {
    // Checks again with the dictionary check off, so a missing dictionary doesn't fail every
    // password.
    calls->setInt(settings, PWQ_SETTING_DICT_CHECK, 0);
    auxerror = nullptr;
    result = calls->check(settings, pin, nullptr, nullptr, &auxerror);
  }
  if (result < 0) {
    // Stays 8 if getInt doesn't write a value.
    int minimumLength = 8;
    calls->getInt(settings, PWQ_SETTING_MIN_LENGTH, &minimumLength);
    quality.reason = reasonFor(result, auxerror, minimumLength);
  } else {
    quality.score = result;
    // A score of 42 is weak, and its reason quotes 42 and 50. A score of 50 is not weak.
    quality.weak = result < weakScoreBelow;
    if (quality.weak) {
      quality.reason = "强度评分为 " + std::to_string(result) + "（满分 100），低于 " +
                       std::to_string(weakScoreBelow);
    }
  }
  // Reached on every path once settings were created, so they are always freed.
  calls->freeSettings(settings);
  // Enforces the rule that a password which is not weak has an empty reason.
  if (!quality.weak) quality.reason.clear();
  return quality;
}

int qualityBarValue(const PasswordQuality& quality, std::size_t length) {
  // Shows the score itself, for example 73, kept between 50 and 100.
  if (!quality.weak) return std::clamp(quality.score, weakScoreBelow, 100);
  const int shown =
      quality.score >= 0 ? quality.score : static_cast<int>(std::min<std::size_t>(length, 12)) * 4;
  return -std::clamp(shown, 1, weakScoreBelow - 1);
}

}  // namespace keychain
