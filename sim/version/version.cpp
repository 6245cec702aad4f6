#include "version/version.hpp"

#include "trivane_version.hpp"  // generated at build time by cmake/version.cmake

namespace sim {

const char* version() { return TRIVANE_VERSION; }

}  // namespace sim
