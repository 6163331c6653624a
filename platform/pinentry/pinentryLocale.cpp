#include "platform/pinentry/pinentryLocale.h"

#include <langinfo.h>
#include <locale.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace pinentry {

namespace {

constexpr const char* fallback = "C.UTF-8";

// A plain locale name ("zh_CN.UTF-8", "de_DE.utf8@euro"): no path of locale files, nothing
// that needs escaping on its way to the pinentry.
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == '/' || c == '%') return false;
  }
  return true;
}

bool installedUtf8(const char* name) {
#if defined(__SANITIZE_ADDRESS__)
  // glibc's newlocale leaks its copy of LOCPATH when it finds no such locale: a few bytes, once
  // per prompt, that the leak checker would count against the run.
  __lsan::ScopedDisabler notCounted;
#endif
  locale_t locale = newlocale(LC_CTYPE_MASK | LC_MESSAGES_MASK, name, static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
  freelocale(locale);
  return utf8;
}

}  // namespace

std::string userLocale(int category) {
  const char* own = category == LC_CTYPE ? "LC_CTYPE" : "LC_MESSAGES";
  for (const char* variable : {"LC_ALL", own, "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    return plainName(value) && installedUtf8(value) ? value : fallback;
  }
  return fallback;
}

}  // namespace pinentry
