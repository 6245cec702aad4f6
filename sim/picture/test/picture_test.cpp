#include "picture/picture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "picture/font.hpp"

namespace sim::picture {
namespace {

// A screen that uses every kind of cell: ASCII, the yen sign and the arrows, katakana and
// symbols, and four CGRAM glyphs (bar cells, one through its mirror code, and a glyph whose
// unused high bits are set).
Screen fixed_screen() {
  Screen s;
  s.rows = {"Trivane Dial Monitor", "enc:0 v:32768 c:0  \x5C",
            std::string("\x7E\x7F \xB1\xB2\xB3 \xE0\xE2\xF4\xF7 \xFF\xDF\xA5 {|}~g", 20),
            std::string("\x00\x01\x02\x0B bar \x00", 10) + "Hello, w!"};
  s.rows[3].resize(20, ' ');
  for (int r = 0; r < 8; ++r) {
    s.glyphs[0][static_cast<std::size_t>(r)] = 0x10;                      // one column lit
    s.glyphs[1][static_cast<std::size_t>(r)] = 0x1C;                      // three columns
    s.glyphs[2][static_cast<std::size_t>(r)] = r >= 4 ? 0xFF : 0xE0;      // lower half, high bits
    s.glyphs[3][static_cast<std::size_t>(r)] = r % 2 == 0 ? 0x15 : 0x0A;  // checkerboard
  }
  return s;
}

TEST(Picture, AFixedScreenRendersExactlyAsTheCommittedReference) {
  const Image actual = render(fixed_screen());
  const std::string out = std::string(TRIVANE_PICTURE_OUT) + "/fixed_screen.png";
  write_png(actual, out);
  const Image expected = read_png(TRIVANE_PICTURE_REFERENCE);
  EXPECT_EQ(difference(expected, actual), "")
      << "the renderer's picture " << out << " differs from " << TRIVANE_PICTURE_REFERENCE
      << "; look at both, and when the new one is right, copy it over the reference";
}

TEST(Picture, PngFilesKeepEveryPixelAndTheSameScreenGivesTheSameBytes) {
  const Image image = render(fixed_screen());
  const std::string a = std::string(TRIVANE_PICTURE_OUT) + "/roundtrip_a.png";
  const std::string b = std::string(TRIVANE_PICTURE_OUT) + "/roundtrip_b.png";
  write_png(image, a);
  write_png(render(fixed_screen()), b);
  EXPECT_EQ(read_png(a), image);
  EXPECT_EQ(std::filesystem::file_size(a), std::filesystem::file_size(b));

  Image changed = image;
  const auto at = [&](int x, int y) {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
            static_cast<std::size_t>(x)) *
           3;
  };
  changed.rgb[at(5, 7) + 1] ^= 1;
  changed.rgb[at(2, 9)] ^= 1;
  EXPECT_EQ(difference(image, changed), "2 pixels differ, the first at x=5 y=7");
  Image smaller = image;
  smaller.height -= 1;
  smaller.rgb.resize(smaller.rgb.size() - static_cast<std::size_t>(image.width * 3));
  EXPECT_NE(difference(image, smaller).find("the size differs"), std::string::npos);
}

TEST(Picture, APngEncodedInMemoryHoldsTheSameBytesAsTheFile) {
  const Image image = render(fixed_screen());
  const std::string path = std::string(TRIVANE_PICTURE_OUT) + "/in_memory.png";
  write_png(image, path);
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
  EXPECT_EQ(encode_png(image), written);
  Image wrong = image;
  wrong.rgb.pop_back();
  EXPECT_THROW(encode_png(wrong), PictureError);
}

TEST(Picture, CellsShowTheRomGlyphsAndTheStoredUserGlyphsWithTheirMirrors) {
  Screen plain;
  plain.rows.fill(std::string(20, ' '));
  const Image blank = render(plain);

  // A user glyph and its mirror code draw the same cell; a changed glyph draws differently.
  Screen a = plain;
  Screen b = plain;
  a.rows[1][4] = '\x03';
  b.rows[1][4] = '\x0B';
  a.glyphs[3] = b.glyphs[3] = {0x1F, 0, 0x1F, 0, 0x1F, 0, 0x1F, 0};
  EXPECT_EQ(render(a), render(b));
  EXPECT_NE(render(a), blank);
  b.glyphs[3][7] = 0x01;
  EXPECT_NE(render(a), render(b));

  // Blank codes draw like a space; characters do not.
  for (const int code : {0x10, 0x1F, 0x80, 0x9F, 0xA0, 0xFE}) {
    Screen s = plain;
    s.rows[2][7] = static_cast<char>(code);
    EXPECT_EQ(render(s), blank) << "code " << code;
  }
  for (const int code : {0x41, 0x5C, 0x7E, 0xB1, 0xFF}) {
    Screen s = plain;
    s.rows[2][7] = static_cast<char>(code);
    EXPECT_NE(render(s), blank) << "code " << code;
  }
}

TEST(Picture, TheFontFollowsTheControllersTable) {
  // Spot checks against the character table: 'A', the yen sign, the right arrow.
  EXPECT_EQ(rom_glyph('A'), (GlyphRows{0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x00}));
  EXPECT_EQ(rom_glyph(0x5C), (GlyphRows{0x11, 0x0A, 0x1F, 0x04, 0x1F, 0x04, 0x04, 0x00}));
  EXPECT_EQ(rom_glyph(0x7E), (GlyphRows{0x00, 0x04, 0x02, 0x1F, 0x02, 0x04, 0x00, 0x00}));
  // Every character of the table has a dot lit; the cursor line stays dark but for 0xFF and
  // the lower parts of the descender letters; distinct characters differ, except the minus
  // sign and the katakana prolonged sound mark, which the table draws alike.
  for (int code = 0x21; code <= 0xFF; ++code) {
    if ((code >= 0x80 && code <= 0xA0) || code == 0xFE) {
      continue;
    }
    const GlyphRows& g = rom_glyph(static_cast<std::uint8_t>(code));
    int lit = 0;
    for (const std::uint8_t row : g) {
      lit += row != 0 ? 1 : 0;
      EXPECT_EQ(row & ~0x1F, 0) << "code " << code;
    }
    EXPECT_GT(lit, 0) << "code " << code;
    for (int other = 0x21; other < code; ++other) {
      if (rom_glyph(static_cast<std::uint8_t>(other)) == g && !(other == 0x2D && code == 0xB0)) {
        ADD_FAILURE() << "codes " << other << " and " << code << " look the same";
      }
    }
  }
  EXPECT_EQ(rom_glyph(0xFF)[7], 0x1F);
  EXPECT_EQ(rom_glyph('A')[7], 0);
}

TEST(Picture, AFileThatCannotBeWrittenOrReadIsNamedInTheError) {
  const std::string missing_dir = std::string(TRIVANE_PICTURE_OUT) + "/no/such/dir/x.png";
  try {
    write_png(render(fixed_screen()), missing_dir);
    ADD_FAILURE() << "no error";
  } catch (const PictureError& e) {
    EXPECT_NE(std::string(e.what()).find(missing_dir), std::string::npos) << e.what();
  }
  EXPECT_THROW(read_png(missing_dir), PictureError);
}

}  // namespace
}  // namespace sim::picture
