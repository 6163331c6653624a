/*
 * Turns binary PPM bytes into a Picture of packed 0xRRGGBB pixels, then reads two things from it:
 * whether the theme's focus blue and text colour both appear, and the mean brightness. The last
 * two read only the pixels, so they take a Picture from any source.
 */
#include "tests/gui/dialogPicture.h"

#include <cctype>
#include <cstddef>

namespace gui {

namespace {

// Adwaita's (GTK 3) selected and focus colour, and its text colour.
constexpr std::uint32_t focusBlue = 0x3584e4;
// Both colours are matched exactly, so a blended or anti-aliased shade near them does not count.
constexpr std::uint32_t textColour = 0x2e3436;

// The next whitespace-separated number of a PPM header.
std::optional<long> headerNumber(const std::string& bytes, std::size_t& at) {
  while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
  std::size_t start = at;
  while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at]))) ++at;
  // No digits here (a letter, a '#', or the end of the bytes) gives nullopt, and pictureFromPpm
  // then rejects the whole picture.
  if (start == at) return std::nullopt;
  return std::stol(bytes.substr(start, at - start));
}

}  // namespace

std::optional<Picture> pictureFromPpm(const std::string& bytes) {
  // rfind from position 0 only looks at the start, so this is a prefix test for "P6".
  if (bytes.rfind("P6", 0) != 0) return std::nullopt;
  std::size_t at = 2;
  auto width = headerNumber(bytes, at);
  auto height = headerNumber(bytes, at);
  auto maximum = headerNumber(bytes, at);
  if (!width || !height || !maximum || *maximum != 255) return std::nullopt;
  // The header ends with exactly one whitespace byte after the maximum, so samples that begin with
  // a space-like byte are still read as samples.
  ++at;  // the one whitespace byte before the samples
  std::size_t count = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
  // Three bytes per pixel: a 4x2 picture needs at least at + 24 bytes, and any bytes past that are
  // ignored.
  if (bytes.size() < at + count * 3) return std::nullopt;
  Picture picture{static_cast<int>(*width), static_cast<int>(*height), {}};
  picture.pixels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto sample = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i * 3 + k]));
    };
    picture.pixels.push_back(sample(0) << 16 | sample(1) << 8 | sample(2));
  }
  return picture;
}

bool showsTakingInput(const Picture& picture) {
  bool blue = false;
  bool text = false;
  for (std::uint32_t pixel : picture.pixels) {
    blue = blue || pixel == focusBlue;
    text = text || pixel == textColour;
    // Stops as soon as both colours have been seen, anywhere in the picture.
    if (blue && text) return true;
  }
  return false;
}

double meanBrightness(const Picture& picture) {
  // An empty picture counts as fully dark rather than dividing by zero.
  if (picture.pixels.empty()) return 0;
  double sum = 0;
  for (std::uint32_t pixel : picture.pixels) {
    // Green is weighted most and blue least, so the mean follows perceived lightness, not the
    // plain average of the channels.
    sum += 0.299 * ((pixel >> 16) & 0xff) + 0.587 * ((pixel >> 8) & 0xff) + 0.114 * (pixel & 0xff);
  }
  return sum / static_cast<double>(picture.pixels.size());
}

}  // namespace gui
