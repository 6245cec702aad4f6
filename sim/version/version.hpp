#pragma once

// The version of trivane-sim and its reports: the project version, with `git describe` of the
// checkout it was built from where there is one, e.g. "0.9.0 (v0.9.0-12-g93269de-dirty)".

namespace sim {

const char* version();

}  // namespace sim
