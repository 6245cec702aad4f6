// Pin fakes: three encoders behind the active-low select lines ENCC and the shared inputs.

#include <array>
#include <cstdio>

#include "Generated_Source/PSoC4/ENCA.hpp"
#include "Generated_Source/PSoC4/ENCB.hpp"
#include "Generated_Source/PSoC4/ENCC.hpp"
#include "platform_fakes.hpp"

namespace fake::pins {

namespace {

constexpr int kEncoders = 3;

struct Contacts {
  uint8 a = 0;  // a resting knob has both contacts closed
  uint8 b = 0;
};

struct Port {
  std::array<Contacts, kEncoders> encoder{};
  uint8 select = 0;  // output data of the select pins at power-on
  std::vector<uint8> writes;
};

Port port;

// Wired-AND of every selected encoder's contact on one input; the pull-up gives 1 otherwise.
uint8 input(uint8 Contacts::*contact) {
  uint8 level = 1;
  for (int e = 0; e < kEncoders; e++) {
    if ((port.select & (1u << e)) == 0u && port.encoder[e].*contact == 0u) {
      level = 0;
    }
  }
  return level;
}

}  // namespace

void reset() { port = Port{}; }

void set_levels(int encoder, uint8 a, uint8 b) { port.encoder.at(encoder) = {a, b}; }

void set_phase(int encoder, int phase) {
  static constexpr uint8 kA[4] = {0, 0, 1, 1};
  static constexpr uint8 kB[4] = {0, 1, 1, 0};
  set_levels(encoder, kA[phase & 3], kB[phase & 3]);
}

uint8 select_output() { return port.select; }
std::vector<uint8> &select_writes() { return port.writes; }

}  // namespace fake::pins

using fake::pins::port;

extern "C" {

uint8 ENCA_Read(void) {
  fake::log_call("ENCA_Read");
  return fake::pins::input(&fake::pins::Contacts::a);
}

uint8 ENCB_Read(void) {
  fake::log_call("ENCB_Read");
  return fake::pins::input(&fake::pins::Contacts::b);
}

void ENCC_Write(uint8 value) {
  char entry[24];
  std::snprintf(entry, sizeof entry, "ENCC_Write(0x%02X)", value);
  port.select = (uint8)(value & 0x07u);
  port.writes.push_back(value);
  fake::log_call(entry);
}

}  // extern "C"
