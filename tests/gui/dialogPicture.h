// What a picture of a dialog shows a person, read from its pixels: whether it takes input yet,
// and whether it is drawn light or dark. Pictures come from the X server or from grim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gui {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
};

// A binary PPM (P6, 8 bits), as `grim -t ppm -` writes it.
std::optional<Picture> pictureFromPpm(const std::string& bytes);

// Whether the dialog takes input: the theme's focus blue (the active field's ring, the chooser's
// selection) and its plain text colour (greyed out while the chooser is inactive) both show.
bool showsTakingInput(const Picture& picture);

// The mean brightness (0-255) of the picture.
double meanBrightness(const Picture& picture);

}  // namespace gui
