#pragma once
// Pictures of the 4x20 display module: each character cell drawn as the controller's 5x8 dot
// matrix, with the gaps between dots and between cells, on the lit backlight inside the module's
// frame, and written as PNG.
//
// The picture shows what the controller shows: ROM characters from the A00 table (font.hpp),
// codes 0x00-0x0F from the eight CGRAM glyphs the firmware stored (0x08-0x0F mirror 0x00-0x07).
// The cursor is not drawn (the firmware keeps it off). A display that is off shows every row
// blank, which is what Screen's rows hold then.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::picture {

inline constexpr int kRows = 4;
inline constexpr int kColumns = 20;

// The module's look, for views that draw it as render() does: a dark bezel around a
// yellow-green backlit glass, dark lit dots, and the faint grid of the unlit dots that a real
// module shows. Sizes in pixels.
namespace look {
inline constexpr std::array<std::uint8_t, 3> kBezel = {0x23, 0x25, 0x27};
inline constexpr std::array<std::uint8_t, 3> kGlass = {0x9C, 0xCB, 0x34};
inline constexpr std::array<std::uint8_t, 3> kDotOff = {0x8D, 0xBB, 0x2C};
inline constexpr std::array<std::uint8_t, 3> kDotOn = {0x1E, 0x31, 0x13};
inline constexpr int kDot = 4;       // a dot is a square
inline constexpr int kDotGap = 1;    // between the dots of a cell
inline constexpr int kCellGapX = 5;  // between cells of a row
inline constexpr int kCellGapY = 6;  // between rows
inline constexpr int kMargin = 14;   // glass around the cells
inline constexpr int kBezelWidth = 12;
}  // namespace look

// What the display shows: 20 character codes a row, and the CGRAM glyphs (8 rows of 5 bits,
// bits 4..0 = columns left to right).
struct Screen {
  std::array<std::string, kRows> rows;
  std::array<std::array<std::uint8_t, 8>, 8> glyphs{};
};

// 8-bit RGB pixels, row by row from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3

  std::array<std::uint8_t, 3> pixel(int x, int y) const;
  bool operator==(const Image&) const = default;
};

// A file that cannot be written or read; the message names the file and the reason.
struct PictureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Image render(const Screen& screen);

// Writes the image as an 8-bit RGB PNG with fixed settings (no time stamp), so the same picture
// gives the same bytes. Throws PictureError.
void write_png(const Image& image, const std::string& path);
// The same PNG bytes in memory. Throws PictureError.
std::vector<std::uint8_t> encode_png(const Image& image);
// Reads an 8-bit RGB PNG as written by write_png (other PNGs are converted to 8-bit RGB).
// Throws PictureError.
Image read_png(const std::string& path);

// Where two images differ, for test messages: "" when they are equal.
std::string difference(const Image& expected, const Image& actual);

}  // namespace sim::picture
