#include "platform/pinentry/promptText.h"

#include <locale.h>
#include <wchar.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>

namespace pinentry {

namespace {

struct Character {
  char32_t code;       // U+FFFD for a byte that is not UTF-8
  std::size_t length;  // bytes
};

// The character at `at`; a broken sequence counts as one byte of its own.
Character decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return {0xFFFD, 1};
  return {code, length};
}

// The C library's column count, from its UTF-8 locale held privately for this thread's call:
// the process's own locale (and every other thread's) stays as it is. A character the C
// library calls unprintable, or a library without that locale, counts one.
locale_t utf8Locale() {
#if defined(__SANITIZE_ADDRESS__)
  // glibc's newlocale leaks its copy of LOCPATH when that folder lacks the locale: a few
  // bytes, once, that the leak checker would count against the run.
  __lsan::ScopedDisabler notCounted;
#endif
  return newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
}

std::size_t widthOf(char32_t c) {
  static const locale_t utf8 = utf8Locale();
  if (utf8 == locale_t{}) return 1;
  const locale_t previous = uselocale(utf8);
  const int columns = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  return columns < 0 ? 1 : static_cast<std::size_t>(columns);
}

// Marks that must not begin a line (closing) or end one (opening).
bool closing(char32_t c) {
  static constexpr std::u32string_view marks = U"，。、：；！？）」』】》〉”’…・";
  return marks.find(c) != std::u32string_view::npos;
}
bool opening(char32_t c) {
  static constexpr std::u32string_view marks = U"（「『【《〈“‘";
  return marks.find(c) != std::u32string_view::npos;
}

void breakLine(std::string_view line, std::size_t columns, std::string& out) {
  std::string current;
  std::size_t width = 0;
  // The last place in `current` where it may be broken (none: npos), and whether a space sits
  // there.
  constexpr std::size_t none = std::string::npos;
  std::size_t breakAt = none;
  bool breakIsSpace = false;
  // The character before this one on the current line (none at its start) and its columns. Plain
  // values, not std::optional: GCC's optimiser can't follow the optional's state here and warns.
  bool hasPrevious = false;
  char32_t previous = 0;
  std::size_t previousWidth = 0;

  auto emit = [&](std::string_view text) {
    out.append(text);
    out += '\n';
  };
  for (std::size_t at = 0; at < line.size();) {
    Character c = decode(line, at);
    std::string_view bytes = line.substr(at, c.length);
    at += c.length;
    std::size_t w = widthOf(c.code);

    if (c.code == ' ') {
      if (width + 1 > columns && !current.empty()) {
        emit(current);  // the space itself becomes the break
        current.clear();
        width = 0;
        breakAt = none;
        hasPrevious = false;
        continue;
      }
      breakAt = current.size();
      breakIsSpace = true;
    } else if (hasPrevious && previous != ' ' && (previousWidth == 2 || w == 2) &&
               !closing(c.code) && !opening(previous) && w != 0) {
      breakAt = current.size();
      breakIsSpace = false;
    }

    if (width + w > columns && c.code != ' ' && breakAt != none) {
      std::string rest = current.substr(breakAt + (breakIsSpace ? 1 : 0));
      emit(std::string_view(current).substr(0, breakAt));
      current = std::move(rest);
      width = displayWidth(current);
      breakAt = none;
    }
    if (width + w > columns && !current.empty()) {
      emit(current);  // no place to break: cut just before the overflow
      current.clear();
      width = 0;
      breakAt = none;
    }
    current.append(bytes);
    width += w;
    hasPrevious = true;
    previous = c.code;
    previousWidth = w;
  }
  out.append(current);
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    Character c = decode(text, at);
    width += widthOf(c.code);
    at += c.length;
  }
  return width;
}

std::string breakLines(std::string_view text, std::size_t columns) {
  if (columns == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / columns + 1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    breakLine(text.substr(start, end == std::string_view::npos ? end : end - start), columns, out);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace pinentry
