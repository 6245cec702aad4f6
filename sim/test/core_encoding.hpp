#pragma once
// Checks that the text of an instruction test case says what its hand-written encoding is: the
// GNU assembler for the Cortex-M0 assembles the texts of a table, each into its own 16-byte
// slot, and each slot must hold exactly the case's halfwords.
//
// A text is assembler input for one instruction, with an optional note after "@" (the
// assembler's comment character): "lsls r0, r1 @ by 32". Branch targets are relative to the
// instruction ("b .+8"). A text may first switch the architecture to show an encoding the M0
// does not have (".cpu cortex-m3; cbz r0, .+4"); each case starts again on the Cortex-M0. An
// encoding no assembler produces is written as the raw halfwords with what it would be:
// ".inst.n 0x4508 @ cmp r0, r1 in the high form".

#include <cstdint>
#include <string>
#include <vector>

namespace sim::test {

struct Encoding {
  std::string text;
  std::vector<std::uint16_t> halfwords;
};

// "" when every text assembles to its halfwords, else one line for each case that does not (or
// the assembler's complaint, naming the case).
std::string check_encodings(const std::vector<Encoding>& cases);

}  // namespace sim::test
