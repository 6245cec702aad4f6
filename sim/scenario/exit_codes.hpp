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
// A live run ended because its terminal went away (128 + SIGHUP, as shells report a hang-up).
inline constexpr int kExitHangUp = 129;

struct ExitCode {
  int code;
  const char* meaning;
};
inline constexpr std::array<ExitCode, 6> kExitCodes = {{
    {kExitOk, "passed"},
    {kExitFailed, "an expect or until failed, or a figure went over its cycle budget"},
    {kExitUsage, "bad script, option, image or variable, or a file that cannot be written"},
    {kExitFault, "firmware fault or hardware misuse"},
    {kExitInternal, "internal error"},
    {kExitHangUp, "a live run's terminal went away (hang-up)"},
}};

}  // namespace scenario
