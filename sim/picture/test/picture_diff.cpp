// picture_diff EXPECTED.png ACTUAL.png: exit 0 when both pictures have the same pixels, 1 when
// they differ (saying where), 2 when one cannot be read.

#include <cstdio>

#include "picture/picture.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: picture_diff EXPECTED.png ACTUAL.png\n");
    return 2;
  }
  try {
    const std::string diff =
        sim::picture::difference(sim::picture::read_png(argv[1]), sim::picture::read_png(argv[2]));
    if (!diff.empty()) {
      std::fprintf(stderr, "picture_diff: %s and %s differ: %s\n", argv[1], argv[2], diff.c_str());
      return 1;
    }
  } catch (const sim::picture::PictureError& e) {
    std::fprintf(stderr, "picture_diff: %s\n", e.what());
    return 2;
  }
  return 0;
}
