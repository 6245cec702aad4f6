// trivane-svd: writes the register description of the chip as the board models it (CMSIS SVD),
// made at build time and installed beside the image; --registers lists each register as the
// tables locate it, for the description's check.
//   trivane-svd FILE.svd | trivane-svd --registers

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "svd/svd.hpp"
#include "version/version.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trivane-svd FILE.svd | trivane-svd --registers\n");
    return 2;
  }
  const std::string arg = argv[1];
  if (arg == "--registers") {
    sim::svd::write_register_list(std::cout);
    return std::cout.flush() ? 0 : 1;
  }
  std::ofstream out(arg, std::ios::binary | std::ios::trunc);
  sim::svd::write_svd(out, sim::version());
  out.close();
  if (!out) {
    std::fprintf(stderr, "trivane-svd: cannot write %s\n", arg.c_str());
    return 1;
  }
  return 0;
}
