#pragma once
// trivane-sim's exit codes, said once: the runner maps a script's outcome onto them, the option
// parser and the live program use them, and --help lists them from the table below.

#include <array>

namespace scenario {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFault = 3;
inline constexpr int kExitInternal = 4;

struct ExitCode {
  int code;
  const char* meaning;
};
inline constexpr std::array<ExitCode, 5> kExitCodes = {{
    {kExitOk, "passed"},
    {kExitFailed, "an expect or until failed"},
    {kExitUsage, "bad script, option, image or variable, or a file that cannot be written"},
    {kExitFault, "firmware fault or hardware misuse"},
    {kExitInternal, "internal error"},
}};

}  // namespace scenario
