#include "chip/gpio.hpp"

#include <utility>

#include "bus/registers.hpp"
#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kGpioSource = "gpio";
constexpr const char* kHsiomSource = "hsiom";

constexpr std::uint32_t kPinMask = 0xFF;

// The registers of one port (board facts, section 3); the five ports repeat them 0x100 apart.
constexpr RegisterField kDrFields[] = {{"DATA", kPinMask, "output data, bit i = pin i"}};
constexpr RegisterField kPsFields[] = {{"DATA", kPinMask, "pin state; 0 in analog High-Z"}};
constexpr RegisterField kPcFields[] = {
    {"DM0", 7u << 0, "drive mode of pin 0"},
    {"DM1", 7u << 3, "drive mode of pin 1"},
    {"DM2", 7u << 6, "drive mode of pin 2"},
    {"DM3", 7u << 9, "drive mode of pin 3"},
    {"DM4", 7u << 12, "drive mode of pin 4"},
    {"DM5", 7u << 15, "drive mode of pin 5"},
    {"DM6", 7u << 18, "drive mode of pin 6"},
    {"DM7", 7u << 21, "drive mode of pin 7"},
    {"VTRIP_SEL", 1u << 24, "input threshold (kept, no effect)"},
    {"SLOW", 1u << 25, "slow edges (kept, no effect)"},
};
constexpr RegisterField kPc2Fields[] = {{"INP_DIS", kPinMask, "bit i turns pin i's input off"}};
using enum Access;
constexpr Register kPortRegisters[] = {
    {Gpio::kDr, "DR", "output data", kReadWrite, 0, kDrFields},
    {Gpio::kPs, "PS", "pin state", kReadOnly, 0, kPsFields, ReadEffect::kNone, Stable::kAsk},
    {Gpio::kPc, "PC", "port configuration: drive modes", kReadWrite, 0, kPcFields},
    {Gpio::kIntrCfg,
     "INTR_CFG",
     "pin interrupt edges (kept; no interrupt is modelled)",
     kReadWrite,
     0,
     {},
     ReadEffect::kNone,
     Stable::kNo},
    {Gpio::kIntr,
     "INTR",
     "pin interrupts (none is modelled: reads 0)",
     kWriteOneToClear,
     0,
     {},
     ReadEffect::kNone,
     Stable::kNo},
    {Gpio::kPc2, "PC2", "port configuration 2: input buffers", kReadWrite, 0, kPc2Fields},
};
constexpr auto kPortIndex = index_registers<Gpio::kPc2 / 4 + 1>(kPortRegisters);
constexpr RegisterTable kGpioTable{"GPIO",       kPortRegisters,    kPortIndex,  0,
                                   Gpio::kPorts, Gpio::kPortStride, "GPIO_PRT%s"};
constexpr std::uint32_t kPcWritable = fields_mask(register_at(kGpioTable, Gpio::kPc));

constexpr RegisterField kPortSelFields[] = {
    {"IO0_SEL", 0xFu << 0, "pin 0: 0 = DR, 9 = SCB0 UART on P4.0/P4.1"},
    {"IO1_SEL", 0xFu << 4},
    {"IO2_SEL", 0xFu << 8},
    {"IO3_SEL", 0xFu << 12},
    {"IO4_SEL", 0xFu << 16},
    {"IO5_SEL", 0xFu << 20},
    {"IO6_SEL", 0xFu << 24},
    {"IO7_SEL", 0xFu << 28},
};
// PORT_SEL n at +0x100 n (the reading the board facts build on; one map says +4 n).
constexpr Register kHsiomRegisters[] = {
    repeated({0, "PORT_SEL%s", "what drives each pin of port n", kReadWrite, 0, kPortSelFields},
             Gpio::kPorts, Hsiom::kPortSelStride),
};
constexpr auto kHsiomIndex =
    index_registers<(Gpio::kPorts - 1) * Hsiom::kPortSelStride / 4 + 1>(kHsiomRegisters);
constexpr RegisterTable kHsiomTable{"HSIOM", kHsiomRegisters, kHsiomIndex};

// One pin's MCU driver for a drive mode and output data bit.
struct Driver {
  bool strong;
  bool resistive;
  bool value;
};

constexpr Driver driver_for(std::uint32_t mode, bool d) {
  switch (mode) {
    case Gpio::kResPullUp:
      return d ? Driver{false, true, true} : Driver{true, false, false};
    case Gpio::kResPullDown:
      return d ? Driver{true, false, true} : Driver{false, true, false};
    case Gpio::kOpenDrainLow:
      return d ? Driver{false, false, false} : Driver{true, false, false};
    case Gpio::kOpenDrainHigh:
      return d ? Driver{true, false, true} : Driver{false, false, false};
    case Gpio::kStrong:
      return Driver{true, false, d};
    case Gpio::kResPullUpDown:
      return Driver{false, true, d};
    default:  // analog and digital High-Z
      return Driver{false, false, false};
  }
}

}  // namespace

std::string pin_text(unsigned port, unsigned pin) {
  return "P" + std::to_string(port) + "." + std::to_string(pin);
}

// ---- GPIO

const RegisterTable& Gpio::registers() { return kGpioTable; }
const RegisterTable& Hsiom::registers() { return kHsiomTable; }

Gpio::Gpio(std::uint32_t base, Diagnostics* diag, GpioListener* listener, UartPins uart)
    : reports_(kGpioTable, kGpioSource, base), diag_(diag), listener_(listener), uart_(uart) {
  for (unsigned p = 0; p < kPorts; ++p) {
    select_drivers(p);
  }
}

void Gpio::reset() {
  for (unsigned p = 0; p < kPorts; ++p) {
    Port& port = ports_[p];
    port.dr = 0;
    port.pc = 0;
    port.pc2 = 0;
    port.intr_cfg = 0;
    port.sel = 0;
    select_drivers(p);
    resolve(p);
  }
}

void Gpio::watch_reads(unsigned port, bool watch) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << port);
  watched_ = watch ? (watched_ | bit) : (watched_ & ~bit);
}

void Gpio::set_external(unsigned port, std::uint8_t drive, std::uint8_t levels, std::uint8_t sink) {
  Port& p = ports_[port];
  levels &= drive;
  if (p.ext_drive == drive && p.ext_levels == levels && p.ext_sink == sink) {
    return;
  }
  p.ext_drive = drive;
  p.ext_levels = levels;
  p.ext_sink = sink;
  p.ext_low = static_cast<std::uint8_t>((drive & ~levels) | sink);
  resolve(port);
}

void Gpio::set_port_sel(unsigned port, std::uint32_t sel) {
  if (ports_[port].sel == sel) {
    return;
  }
  ports_[port].sel = sel;
  select_drivers(port);
  resolve(port);
}

Gpio::Drivers Gpio::drivers_for(unsigned port, std::uint32_t pc, std::uint32_t sel_bits) const {
  // Bits 0 to 5 of an entry: strong, resistive and value for a data bit of 0, then for 1.
  static constexpr std::array<std::uint8_t, 8> kByMode = [] {
    std::array<std::uint8_t, 8> table{};
    for (std::uint32_t mode = 0; mode < 8; ++mode) {
      for (unsigned d = 0; d < 2; ++d) {
        const Driver mcu = driver_for(mode, d != 0);
        table[mode] |= static_cast<std::uint8_t>(
            ((mcu.strong ? 1 : 0) | (mcu.resistive ? 2 : 0) | (mcu.value ? 4 : 0)) << (3 * d));
      }
    }
    return table;
  }();
  Drivers p;
  for (unsigned i = 0; i < kPins; ++i) {
    const auto bit = static_cast<std::uint8_t>(1u << i);
    const std::uint32_t mode = (pc >> (3 * i)) & 7u;
    const std::uint32_t sel = (sel_bits >> (4 * i)) & 0xFu;
    std::uint8_t drive = 0;
    if (sel == kHsiomGpio) {
      drive = kByMode[mode];
    } else if (sel == uart_.hsiom_sel && port == uart_.port && i == uart_.tx_pin) {
      drive = static_cast<std::uint8_t>(kByMode[mode] >> 3);  // the SCB's TX line idles high
      drive = static_cast<std::uint8_t>(drive | (drive << 3));
    }
    for (unsigned d = 0; d < 2; ++d) {
      const unsigned bits = drive >> (3 * d);
      p.drive[d] |= ((bits & 1) != 0 ? std::uint32_t{bit} : 0) |
                    ((bits & 2) != 0 ? std::uint32_t{bit} << 8 : 0) |
                    ((bits & 4) != 0 ? std::uint32_t{bit} << 16 : 0);
    }
    if (mode != kAnalogHiZ) {
      p.input_buffer |= bit;
    }
  }
  p.valid = true;
  p.pc = pc;
  p.sel = sel_bits;
  return p;
}

void Gpio::new_drivers(unsigned port) {
  Port& p = ports_[port];
  p.drivers[p.current] = drivers_for(port, p.pc, p.sel);
}

// Points `current` at the drivers of the port's present drive modes and routing, computing them
// into the older entry when neither holds them; called whenever PC or PORT_SEL change, so that
// resolve() finds them ready.
void Gpio::select_drivers(unsigned port) {
  Port& p = ports_[port];
  const auto holds = [&p](const Drivers& d) { return d.valid && d.pc == p.pc && d.sel == p.sel; };
  if (!holds(p.drivers[p.current])) {
    p.current ^= 1u;
    if (!holds(p.drivers[p.current])) [[unlikely]] {
      new_drivers(port);
    }
  }
  const Drivers& d = p.drivers[p.current];
  p.drive = d.drive;
  p.ps_mask = static_cast<std::uint8_t>(d.input_buffer & ~p.pc2);
  p.ps = p.level & p.ps_mask;
}

void Gpio::report_contention(unsigned port, std::uint8_t pins) {
  for (unsigned i = 0; i < kPins; ++i) {
    if ((pins >> i) & 1u) {
      diag_->misuse(kGpioSource, "bus contention on " + pin_text(port, i));
    }
  }
}

// The levels of a port's pins from the MCU's drivers and the devices', all pins at once: a
// strong driver beats a resistive one, an undriven line keeps its charge, and two strong
// drivers at once (or the MCU and a push-pull device) are contention. Where strong drivers
// meet, the pin is high only if some drive it high and none low.
// The common case (levels change on a port without the UART's input, no new contention) stays
// inline; the listener hears of it only when a pin it listens to changed.
inline void Gpio::resolve(unsigned port) {
  Port& p = ports_[port];
  const std::uint32_t m = mcu_drive(p);
  const std::uint32_t mcu_strong = m & kPinMask;
  const std::uint32_t mcu_resistive = (m >> 8) & kPinMask;
  const std::uint32_t mcu_value = m >> 16;
  const std::uint32_t strong_high = (mcu_strong & mcu_value) | p.ext_levels;
  const std::uint32_t strong_low = (mcu_strong & ~mcu_value) | p.ext_low;
  const std::uint32_t strong_any = strong_high | strong_low;
  // Where no one drives strongly: the resistive value, or else the charge.
  const std::uint32_t old = p.level;
  const std::uint32_t weak = old ^ ((old ^ mcu_value) & mcu_resistive);
  const std::uint32_t level = (strong_high & ~strong_low) | (weak & ~strong_any);
  const auto contention =
      static_cast<std::uint8_t>((mcu_strong & p.ext_drive) | (strong_high & strong_low));
  const auto changed = static_cast<std::uint8_t>(p.level ^ level);
  const auto new_contention = static_cast<std::uint8_t>(contention & ~p.contention);
  p.level = static_cast<std::uint8_t>(level);
  p.ps = level & p.ps_mask;
  p.contention = contention;
  if (port == uart_.port || new_contention != 0) [[unlikely]] {
    resolve_rest(port, changed, new_contention);
  } else if ((changed & listened_[port]) != 0 && listener_ != nullptr) {
    listener_->pins_changed(port, changed);
  }
}

void Gpio::resolve_rest(unsigned port, std::uint8_t changed, std::uint8_t new_contention) {
  const Port& p = ports_[port];
  const bool rx = uart_rx_;
  if (port == uart_.port) {
    // The UART's input follows its pin only while HSIOM routes the pin to it.
    const bool routed = ((p.sel >> (4 * uart_.rx_pin)) & 0xFu) == uart_.hsiom_sel;
    uart_rx_ = routed ? ((ps(port) >> uart_.rx_pin) & 1u) != 0 : true;
  }
  if (new_contention != 0) {
    report_contention(port, new_contention);
  }
  if (listener_ != nullptr) {
    if ((changed & listened_[port]) != 0) {
      listener_->pins_changed(port, changed);
    }
    if (uart_rx_ != rx) {
      pass_told_uart_ = true;
      listener_->uart_rx_changed(uart_rx_);
    }
  }
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned size) {
  // The firmware's word reads of DR, PS and PC first, decoded at once.
  if (const unsigned port = offset / kPortStride; size == 4 && port < kPorts) [[likely]] {
    Port& p = ports_[port];
    switch (offset % kPortStride) {
      case kDr:
        return p.dr;
      case kPs:
        if (((watched_ >> port) & 1u) != 0 && listener_ != nullptr) {
          listener_->pins_sampled(port);
        }
        return p.ps;
      case kPc:
        return p.pc;
      default:
        break;
    }
  }
  const RegisterAt at = locate(kGpioTable, offset);
  if (!at.readable()) [[unlikely]] {
    refused(at, false, 0);
    return 0;
  }
  return read_port(at.copy, at.in_copy, offset, size);
}

Cycles Gpio::stable_until(std::uint32_t offset, unsigned /*size*/) const {
  const RegisterAt at = locate(kGpioTable, offset);
  if (at.reg != nullptr && at.reg->stable == Stable::kAsk) {  // PS
    if (((watched_ >> at.copy) & 1u) == 0) {
      return kNever;
    }
    return listener_ != nullptr ? listener_->sampled_stable_until(at.copy) : kNever;
  }
  return reports_.stable_until(at.offset);
}

Device::DirectRead Gpio::direct_read(std::uint32_t offset) {
  const unsigned port = offset / kPortStride;
  if (port >= kPorts) {
    return {};
  }
  Port& p = ports_[port];
  switch (offset % kPortStride) {
    case kDr:
      return {&p.dr, &kAlways[0], &kAlways[1]};
    case kPc:
      return {&p.pc, &kAlways[0], &kAlways[1]};
    case kPs:
      if (((watched_ >> port) & 1u) != 0 && listener_ != nullptr) {
        return {&p.ps, quiet_from_[port], quiet_until_[port]};
      }
      return {&p.ps, &kAlways[0], &kAlways[1]};
    default:
      return {};
  }
}

bool Gpio::pass_begin() {
  pass_ports_ = ports_;
  pass_uart_rx_ = uart_rx_;
  pass_told_uart_ = false;
  return listener_ == nullptr || listener_->pass_begin();
}

// The ports themselves keep no time: what a write does depends on the time only through the
// devices it reaches.
Cycles Gpio::written_stable_until() const {
  return listener_ != nullptr ? listener_->pins_stable_until() : kNever;
}

bool Gpio::pass_left_as_was(Cycles period) {
  return ports_ == pass_ports_ && uart_rx_ == pass_uart_rx_ && !pass_told_uart_ &&
         (listener_ == nullptr || listener_->pass_left_as_was(period));
}

bool Gpio::pass_told_observers() const {
  return listener_ != nullptr && listener_->pass_told_observers();
}

void Gpio::pass_replay(Cycles shift, Cycles from, Cycles to) {
  if (listener_ != nullptr) {
    listener_->pass_replay(shift, from, to);
  }
}

void Gpio::pass_shift(Cycles delta) {
  if (listener_ != nullptr) {
    listener_->pass_shift(delta);
  }
}

void Gpio::refused(const RegisterAt& at, bool write, std::uint32_t v) {
  // The set, clear and invert registers of newer parts: named, since a driver written for
  // those parts may use them.
  if (at.reg == nullptr && at.copy < kPorts &&
      (at.in_copy == kDrSet || at.in_copy == kDrClr || at.in_copy == kDrInv)) {
    diag_->misuse(kGpioSource, (write ? "write of " + hex(v) + " to " : "read of ") +
                                   reports_.describe(at) +
                                   ": DR_SET/DR_CLR/DR_INV are not known on the 4200" +
                                   (write ? "; use read-modify-write of DR" : ""));
    return;
  }
  if (write) {
    reports_.refused_write(*diag_, at, v);
  } else {
    reports_.refused_read(*diag_, at);
  }
}

std::uint32_t Gpio::read_port(unsigned port, std::uint32_t reg, std::uint32_t offset,
                              unsigned size) {
  const Port& p = ports_[port];
  switch (reg) {
    case kDr:
      return chip::read_lanes(p.dr, offset, size);
    case kPs:
      if (listener_ != nullptr && ((watched_ >> port) & 1u) != 0) {
        listener_->pins_sampled(port);
      }
      return chip::read_lanes(ps(port), offset, size);
    case kPc:
      return chip::read_lanes(p.pc, offset, size);
    case kPc2:
      return chip::read_lanes(p.pc2, offset, size);
    default:
      return read_other(port, reg, offset, size);
  }
}

std::uint32_t Gpio::read_other(unsigned port, std::uint32_t reg, std::uint32_t offset,
                               unsigned size) {
  const Port& p = ports_[port];
  const std::string name = register_name(kGpioTable, locate(kGpioTable, offset));
  diag_->note(kGpioSource, name + ": pin interrupts are not modelled");
  return reg == kIntrCfg ? chip::read_lanes(p.intr_cfg, offset, size) : 0;  // INTR reads 0
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // The firmware's word writes of DR and PC first: a write that changes no bit changes nothing.
  if (const unsigned port = offset / kPortStride; size == 4 && port < kPorts) [[likely]] {
    Port& p = ports_[port];
    switch (offset % kPortStride) {
      case kDr:
        if (const std::uint32_t dr = value & kPinMask; dr != p.dr) {
          p.dr = dr;
          resolve(port);
        }
        return;
      case kPc:
        if (const std::uint32_t pc = value & kPcWritable; pc != p.pc) {
          p.pc = pc;
          select_drivers(port);
          resolve(port);
        }
        return;
      default:
        break;
    }
  }
  const chip::Lanes l = chip::lanes(offset, size);
  const RegisterAt at = locate(kGpioTable, offset);
  if (!at.writable()) [[unlikely]] {
    refused(at, true, value << l.shift);
    return;
  }
  write_port(at.copy, at.in_copy, value << l.shift, l.mask);
}

void Gpio::write_port(unsigned port, std::uint32_t reg, std::uint32_t v, std::uint32_t mask) {
  Port& p = ports_[port];
  switch (reg) {
    case kDr: {
      const std::uint32_t before = p.dr;
      chip::merge(p.dr, v, mask & kPinMask);
      if (p.dr != before) {
        resolve(port);
      }
      return;
    }
    case kPc: {
      const std::uint32_t before = p.pc;
      chip::merge(p.pc, v, mask & kPcWritable);
      if (p.pc != before) {
        select_drivers(port);
        resolve(port);
      }
      return;
    }
    case kPc2: {
      const std::uint32_t before = p.pc2;
      chip::merge(p.pc2, v, mask & kPinMask);
      if (p.pc2 != before) {
        p.ps_mask = static_cast<std::uint8_t>(p.drivers[p.current].input_buffer & ~p.pc2);
        p.ps = p.level & p.ps_mask;
        resolve(port);
      }
      return;
    }
    default:
      write_other(port, reg, v, mask);
      return;
  }
}

// INTR_CFG and INTR, which the firmware writes rarely, out of the path of DR and PC.
void Gpio::write_other(unsigned port, std::uint32_t reg, std::uint32_t v, std::uint32_t mask) {
  Port& p = ports_[port];
  if (reg == kIntrCfg) {
    chip::merge(p.intr_cfg, v, mask);
    if (p.intr_cfg == 0) {
      return;
    }
  }
  const std::string name = register_name(kGpioTable, locate(kGpioTable, port * kPortStride + reg));
  diag_->note(kGpioSource, name + ": pin interrupts are not modelled");
}

// ---- HSIOM

Hsiom::Hsiom(std::uint32_t base, Diagnostics* diag, Gpio* gpio)
    : reports_(kHsiomTable, kHsiomSource, base), diag_(diag), gpio_(gpio) {}

void Hsiom::reset() {
  for (unsigned p = 0; p < Gpio::kPorts; ++p) {
    sel_[p] = 0;
    gpio_->set_port_sel(p, 0);
  }
}

std::uint32_t Hsiom::read(std::uint32_t offset, unsigned size) {
  const RegisterAt at = locate(kHsiomTable, offset);
  if (!at.readable()) {
    reports_.refused_read(*diag_, at);
    return 0;
  }
  return chip::read_lanes(sel_[at.element], offset, size);
}

void Hsiom::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const RegisterAt at = locate(kHsiomTable, offset);
  if (!at.writable()) {
    reports_.refused_write(*diag_, at, value << l.shift);
    return;
  }
  const unsigned port = at.element;
  chip::merge(sel_[port], value << l.shift, l.mask);
  for (unsigned i = 0; i < Gpio::kPins; ++i) {
    const std::uint32_t s = (sel_[port] >> (4 * i)) & 0xFu;
    const UartPins& uart = gpio_->uart_pins();
    const bool to_uart =
        port == uart.port && (i == uart.rx_pin || i == uart.tx_pin) && s == uart.hsiom_sel;
    if (s != Gpio::kHsiomGpio && !to_uart) {
      diag_->note(kHsiomSource, pin_text(port, i) + " routed to HSIOM selection " +
                                    std::to_string(s) +
                                    ", which the board does not model: the pin is not driven");
    }
  }
  gpio_->set_port_sel(port, sel_[port]);
}

bool Gpio::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  if (!reports_.debug_readable(offset, why)) {
    return false;
  }
  const RegisterAt at = locate(kGpioTable, offset);
  const Port& p = ports_[at.copy];
  switch (at.in_copy) {
    case kDr:
      value = p.dr;
      return true;
    case kPs:
      // The pins as they stand; the board is not told of this read (it checks the display
      // module's read timing only for the firmware's reads).
      value = ps(at.copy);
      return true;
    case kPc:
      value = p.pc;
      return true;
    case kPc2:
      value = p.pc2;
      return true;
    case kIntrCfg:
      value = p.intr_cfg;
      return true;
    default:
      value = 0;  // INTR: pin interrupts are not modelled
      return true;
  }
}

bool Hsiom::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  if (!reports_.debug_readable(offset, why)) {
    return false;
  }
  value = sel_[locate(kHsiomTable, offset).element];
  return true;
}

Cycles Hsiom::stable_until(std::uint32_t offset, unsigned /*size*/) const {
  return reports_.stable_until(offset);
}

}  // namespace sim
