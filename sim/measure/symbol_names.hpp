#pragma once
// Function names of the image as its C++ source writes them.

#include <cxxabi.h>

#include <cstdlib>
#include <string>

namespace sim::measure {

inline std::string demangled(const std::string& name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && plain != nullptr ? plain : name;
  std::free(plain);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer is malloc'ed
  return out;
}

}  // namespace sim::measure
