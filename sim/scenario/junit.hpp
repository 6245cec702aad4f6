#pragma once
// JUnit XML for CI systems: one test suite, one case per script.

#include <string>
#include <vector>

namespace scenario {

struct JunitCase {
  enum class Result { kPassed, kFailure, kError };  // failure: a check; error: it could not run
  std::string name;                                 // the script
  std::string classname;                            // e.g. "trivane-sim"
  Result result = Result::kPassed;
  double seconds = 0;          // wall time
  double virtual_seconds = 0;  // virtual time at the end
  std::string message;         // one line: what went wrong
  std::string details;         // the full report
  std::string output;          // what the script printed
  // Files that belong to the case, e.g. a picture of the screen when it failed: named in a
  // property each and in the output as [[ATTACHMENT|PATH]] (the form Jenkins and GitLab read).
  std::vector<std::string> attachments;
};

std::string junit_xml(const std::string& suite, const std::vector<JunitCase>& cases);

}  // namespace scenario
