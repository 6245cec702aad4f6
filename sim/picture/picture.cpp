#include "picture/picture.hpp"

#include <png.h>

#include <cstdio>

#include "picture/font.hpp"

namespace sim::picture {
namespace {

using Colour = std::array<std::uint8_t, 3>;
using namespace look;

constexpr int kCellWidth = kGlyphColumns * kDot + (kGlyphColumns - 1) * kDotGap;
constexpr int kCellHeight = kGlyphRows * kDot + (kGlyphRows - 1) * kDotGap;
constexpr int kOrigin = kBezelWidth + kMargin;  // top-left corner of the first cell
constexpr int kWidth = 2 * kOrigin + kColumns * kCellWidth + (kColumns - 1) * kCellGapX;
constexpr int kHeight = 2 * kOrigin + kRows * kCellHeight + (kRows - 1) * kCellGapY;

// Where pixel (x, y) starts in the image's bytes.
std::size_t offset_of(const Image& image, int x, int y) {
  return (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
          static_cast<std::size_t>(x)) *
         3;
}

void fill(Image& image, int x0, int y0, int w, int h, const Colour& c) {
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      const std::size_t i = offset_of(image, x, y);
      image.rgb[i] = c[0];
      image.rgb[i + 1] = c[1];
      image.rgb[i + 2] = c[2];
    }
  }
}

const GlyphRows& glyph_of(std::uint8_t code, const Screen& screen) {
  if (code < 0x10) {
    return screen.glyphs[code & 7];
  }
  return rom_glyph(code);
}

}  // namespace

std::array<std::uint8_t, 3> Image::pixel(int x, int y) const {
  const std::size_t i = offset_of(*this, x, y);
  return {rgb.at(i), rgb.at(i + 1), rgb.at(i + 2)};
}

Image render(const Screen& screen) {
  Image image;
  image.width = kWidth;
  image.height = kHeight;
  image.rgb.resize(offset_of(image, 0, kHeight));
  fill(image, 0, 0, kWidth, kHeight, kBezel);
  fill(image, kBezelWidth, kBezelWidth, kWidth - 2 * kBezelWidth, kHeight - 2 * kBezelWidth,
       kGlass);
  for (int r = 0; r < kRows; ++r) {
    const std::string& row = screen.rows[static_cast<std::size_t>(r)];
    for (int c = 0; c < kColumns; ++c) {
      const auto code = static_cast<std::size_t>(c) < row.size()
                            ? static_cast<std::uint8_t>(row[static_cast<std::size_t>(c)])
                            : std::uint8_t{' '};
      const GlyphRows& glyph = glyph_of(code, screen);
      const int cx = kOrigin + c * (kCellWidth + kCellGapX);
      const int cy = kOrigin + r * (kCellHeight + kCellGapY);
      for (int dy = 0; dy < kGlyphRows; ++dy) {
        for (int dx = 0; dx < kGlyphColumns; ++dx) {
          const bool lit =
              (glyph[static_cast<std::size_t>(dy)] >> (kGlyphColumns - 1 - dx) & 1) != 0;
          fill(image, cx + dx * (kDot + kDotGap), cy + dy * (kDot + kDotGap), kDot, kDot,
               lit ? kDotOn : kDotOff);
        }
      }
    }
  }
  return image;
}

void write_png(const Image& image, const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  if (image.rgb.size() != offset_of(image, 0, image.height)) {
    throw PictureError("cannot write the picture '" + path + "': the image has the wrong size");
  }
  if (png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr) == 0) {
    const std::string why = png.message;
    png_image_free(&png);
    throw PictureError("cannot write the picture '" + path + "': " + why);
  }
}

std::vector<std::uint8_t> encode_png(const Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  if (image.rgb.size() != offset_of(image, 0, image.height)) {
    throw PictureError("cannot encode the picture: the image has the wrong size");
  }
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&png, nullptr, &size, 0, image.rgb.data(), 0, nullptr) == 0) {
    const std::string why = png.message;
    png_image_free(&png);
    throw PictureError("cannot encode the picture: " + why);
  }
  std::vector<std::uint8_t> bytes(size);
  if (png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgb.data(), 0, nullptr) == 0) {
    const std::string why = png.message;
    png_image_free(&png);
    throw PictureError("cannot encode the picture: " + why);
  }
  bytes.resize(size);
  return bytes;
}

Image read_png(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
    const std::string why = png.message;
    png_image_free(&png);
    throw PictureError("cannot read the picture '" + path + "': " + why);
  }
  png.format = PNG_FORMAT_RGB;
  Image image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgb.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr) == 0) {
    const std::string why = png.message;
    png_image_free(&png);
    throw PictureError("cannot read the picture '" + path + "': " + why);
  }
  return image;
}

std::string difference(const Image& expected, const Image& actual) {
  char text[160];
  if (expected.width != actual.width || expected.height != actual.height) {
    std::snprintf(text, sizeof text, "the size differs: expected %dx%d, actual %dx%d",
                  expected.width, expected.height, actual.width, actual.height);
    return text;
  }
  int count = 0;
  int first_x = -1;
  int first_y = -1;
  for (int y = 0; y < actual.height; ++y) {
    for (int x = 0; x < actual.width; ++x) {
      if (expected.pixel(x, y) != actual.pixel(x, y)) {
        if (count++ == 0) {
          first_x = x;
          first_y = y;
        }
      }
    }
  }
  if (count == 0) {
    return "";
  }
  std::snprintf(text, sizeof text, "%d pixels differ, the first at x=%d y=%d", count, first_x,
                first_y);
  return text;
}

}  // namespace sim::picture
