// The check that instruction cases' texts agree with their encodings finds the ones that lie.

#include "core_encoding.hpp"

#include <gtest/gtest.h>

namespace sim::test {
namespace {

TEST(CoreEncodingCheck, AcceptsTextsThatAssembleToTheirEncodingsOnTheirOwnArchitecture) {
  EXPECT_EQ(check_encodings({
                {"lsls r0, r1, #4", {0x0108}},
                {"lsls r0, r1 @ by a register", {0x4088}},
                {"bl .+0x100 @ to 0x200", {0xf000, 0xf87e}},
                {".cpu cortex-m3; cbz r0, .+4", {0xb100}},
                {"add r0, r8", {0x4440}},
                {".inst.n 0x4508 @ cmp r0, r1 in the high form", {0x4508}},
            }),
            "");
}

TEST(CoreEncodingCheck, NamesEachTextThatDisagreesWithItsEncoding) {
  EXPECT_EQ(
      check_encodings({
          {"lsls r0, r1, #4", {0x0108}},
          {"lsls r0, r1, #5", {0x0108}},
          {"bl .+0x100", {0xf000}},
          {"yield", {0xbf10, 0xbf10}},
          {"nop @ the assembler's nop on the M0 is mov r8, r8", {0xbf00}},
      }),
      "\"lsls r0, r1, #5\" assembles to 0148, the case says 0108\n"
      "\"bl .+0x100\" assembles to f000 f87e, the case says f000\n"
      "\"yield\" assembles to bf10, the case says bf10 bf10\n"
      "\"nop @ the assembler's nop on the M0 is mov r8, r8\" assembles to 46c0, the case says "
      "bf00\n");
}

TEST(CoreEncodingCheck, ReportsATextTheAssemblerRejectsOrThatIsNotForTheCortexM0) {
  const std::string report = check_encodings({
      {"lsls r0, r1, #4", {0x0108}},
      {"cbz r0, .+4", {0xb100}},
  });
  EXPECT_NE(report.find("\"cbz r0, .+4\": "), std::string::npos) << report;
  EXPECT_EQ(report.find("\"lsls r0, r1, #4\""), std::string::npos) << report;
}

}  // namespace
}  // namespace sim::test
