#include "chip/gpio.hpp"

#include <utility>

#include "chip/access.hpp"

namespace sim {

namespace {
constexpr const char* kGpioSource = "gpio";
constexpr const char* kHsiomSource = "hsiom";

constexpr std::uint32_t kPcWritable = 0x03FF'FFFF;  // drive modes, VTRIP_SEL, SLOW
constexpr std::uint32_t kPinMask = 0xFF;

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

Gpio::Gpio(std::uint32_t base, Diagnostics* diag, GpioListener* listener, UartPins uart)
    : base_(base), diag_(diag), listener_(listener), uart_(uart) {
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
      p.strong[d] |= (bits & 1) != 0 ? bit : 0;
      p.resistive[d] |= (bits & 2) != 0 ? bit : 0;
      p.value[d] |= (bits & 4) != 0 ? bit : 0;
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

// Points `current` at the drivers of the port's present drive modes and routing, computing them
// into the older entry when neither holds them; called whenever PC or PORT_SEL change, so that
// resolve() finds them ready.
void Gpio::select_drivers(unsigned port) {
  Port& p = ports_[port];
  const auto holds = [&p](const Drivers& d) { return d.valid && d.pc == p.pc && d.sel == p.sel; };
  if (holds(p.drivers[p.current])) {
    return;
  }
  p.current ^= 1u;
  if (!holds(p.drivers[p.current])) {
    p.drivers[p.current] = drivers_for(port, p.pc, p.sel);
  }
}

// The levels of a port's pins from the MCU's drivers and the devices', all pins at once: a
// strong driver beats a resistive one, an undriven line keeps its charge, and two strong
// drivers at once (or the MCU and a push-pull device) are contention. Where strong drivers
// meet, the pin is high only if some drive it high and none low.
inline Gpio::Resolved Gpio::resolved(const Port& p) {
  const Drivers& drv = p.drivers[p.current];
  const std::uint32_t dr = p.dr & kPinMask;
  const std::uint32_t nd = ~dr;
  const std::uint32_t mcu_strong = (drv.strong[1] & dr) | (drv.strong[0] & nd);
  const std::uint32_t mcu_resistive = (drv.resistive[1] & dr) | (drv.resistive[0] & nd);
  const std::uint32_t mcu_value = (drv.value[1] & dr) | (drv.value[0] & nd);
  const std::uint32_t ext_pp = p.ext_drive;
  const std::uint32_t ext_high = p.ext_levels;  // a subset of ext_drive (set_external)
  const std::uint32_t strong_high = (mcu_strong & mcu_value) | ext_high;
  const std::uint32_t strong_low =
      (mcu_strong & ~mcu_value) | (ext_pp & ~ext_high) | std::uint32_t{p.ext_sink};
  const std::uint32_t strong_any = strong_high | strong_low;
  const std::uint32_t level = (strong_high & ~strong_low) |
                              (mcu_resistive & ~strong_any & mcu_value) |
                              (~(strong_any | mcu_resistive) & std::uint32_t{p.level});
  Resolved r;
  r.level = static_cast<std::uint8_t>(level);
  r.ps = static_cast<std::uint8_t>(level & drv.input_buffer & ~p.pc2);
  r.driven = static_cast<std::uint8_t>(mcu_strong | mcu_resistive | ext_pp | p.ext_sink);
  r.mcu_strong = static_cast<std::uint8_t>(mcu_strong);
  r.contention = static_cast<std::uint8_t>((mcu_strong & ext_pp) | (strong_high & strong_low));
  return r;
}

void Gpio::report_contention(unsigned port, std::uint8_t pins) {
  for (unsigned i = 0; i < kPins; ++i) {
    if ((pins >> i) & 1u) {
      diag_->misuse(kGpioSource, "bus contention on " + pin_text(port, i));
    }
  }
}

// The common case (levels change on a port without the UART's input, no new contention) stays
// inline; the listener hears of it only when a pin it listens to changed.
inline void Gpio::resolve(unsigned port) {
  Port& p = ports_[port];
  const Resolved r = resolved(p);
  const std::uint8_t changed = p.level ^ r.level;
  const std::uint8_t new_contention = r.contention & ~p.contention;
  p.level = r.level;
  p.ps = r.ps;
  p.driven = r.driven;
  p.mcu_strong = r.mcu_strong;
  p.contention = r.contention;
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
    uart_rx_ = routed ? ((p.ps >> uart_.rx_pin) & 1u) != 0 : true;
  }
  if (new_contention != 0) {
    report_contention(port, new_contention);
  }
  if (listener_ != nullptr) {
    if ((changed & listened_[port]) != 0) {
      listener_->pins_changed(port, changed);
    }
    if (uart_rx_ != rx) {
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
  const chip::Lanes l = chip::lanes(offset, size);
  const unsigned port = l.reg / kPortStride;
  const std::uint32_t reg = l.reg % kPortStride;
  if (port < kPorts) {
    return read_port(port, reg, offset, size);
  }
  diag_->misuse(kGpioSource,
                "read of " + chip::hex_offset(base_, l.reg) + ", beyond the ports of this chip");
  return 0;
}

Cycles Gpio::stable_until(std::uint32_t offset, unsigned size) const {
  const chip::Lanes l = chip::lanes(offset, size);
  const unsigned port = l.reg / kPortStride;
  const std::uint32_t reg = l.reg % kPortStride;
  if (port >= kPorts) {
    return 0;
  }
  switch (reg) {
    case kDr:
    case kPc:
    case kPc2:
      return kNever;
    case kPs:
      return ((watched_ >> port) & 1u) != 0 ? 0 : kNever;
    default:
      return 0;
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
      return chip::read_lanes(ports_[port].ps, offset, size);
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
  switch (reg) {
    case kIntrCfg:
      diag_->note(kGpioSource, "GPIO_PRT" + std::to_string(port) +
                                   "_INTR_CFG: pin interrupts "
                                   "are not modelled");
      return chip::read_lanes(p.intr_cfg, offset, size);
    case kIntr:
      diag_->note(kGpioSource,
                  "GPIO_PRT" + std::to_string(port) + "_INTR: pin interrupts are not modelled");
      return 0;
    case kDrSet:
    case kDrClr:
    case kDrInv:
      diag_->misuse(kGpioSource, "read of " + chip::hex_offset(base_, port * kPortStride + reg) +
                                     ": DR_SET/DR_CLR/DR_INV are not known on the 4200");
      return 0;
    default:
      diag_->misuse(kGpioSource, "read of " + chip::hex_offset(base_, port * kPortStride + reg) +
                                     ", which is no GPIO register");
      return 0;
  }
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  // The firmware's word writes of DR first: a write that changes no bit of DR changes nothing.
  if (const unsigned port = offset / kPortStride;
      size == 4 && offset % kPortStride == kDr && port < kPorts) [[likely]] {
    Port& p = ports_[port];
    const std::uint32_t dr = value & kPinMask;
    if (dr != p.dr) {
      p.dr = dr;
      resolve(port);
    }
    return;
  }
  const chip::Lanes l = chip::lanes(offset, size);
  const unsigned port = l.reg / kPortStride;
  const std::uint32_t reg = l.reg % kPortStride;
  if (port < kPorts) {
    write_port(port, reg, value << l.shift, l.mask);
    return;
  }
  diag_->misuse(kGpioSource,
                "write to " + chip::hex_offset(base_, l.reg) + ", beyond the ports of this chip");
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
        resolve(port);
      }
      return;
    }
    default:
      write_other(port, reg, v, mask);
      return;
  }
}

// The registers the firmware writes rarely or by mistake, out of the path of DR and PC.
void Gpio::write_other(unsigned port, std::uint32_t reg, std::uint32_t v, std::uint32_t mask) {
  Port& p = ports_[port];
  switch (reg) {
    case kPs:
      diag_->misuse(kGpioSource, "write of " + chip::hex(v) + " to GPIO_PRT" +
                                     std::to_string(port) + "_PS, which is read only");
      return;
    case kIntrCfg:
      chip::merge(p.intr_cfg, v, mask);
      if (p.intr_cfg != 0) {
        diag_->note(kGpioSource, "GPIO_PRT" + std::to_string(port) +
                                     "_INTR_CFG: pin interrupts are not modelled");
      }
      return;
    case kIntr:
      diag_->note(kGpioSource,
                  "GPIO_PRT" + std::to_string(port) + "_INTR: pin interrupts are not modelled");
      return;
    case kDrSet:
    case kDrClr:
    case kDrInv:
      diag_->misuse(kGpioSource, "write to " + chip::hex_offset(base_, port * kPortStride + reg) +
                                     ": DR_SET/DR_CLR/DR_INV are not known on the 4200; "
                                     "use read-modify-write of DR");
      return;
    default:
      diag_->misuse(kGpioSource, "write to " + chip::hex_offset(base_, port * kPortStride + reg) +
                                     ", which is no GPIO register");
      return;
  }
}

// ---- HSIOM

Hsiom::Hsiom(std::uint32_t base, Diagnostics* diag, Gpio* gpio)
    : base_(base), diag_(diag), gpio_(gpio) {}

void Hsiom::reset() {
  for (unsigned p = 0; p < Gpio::kPorts; ++p) {
    sel_[p] = 0;
    gpio_->set_port_sel(p, 0);
  }
}

unsigned Hsiom::port_of(std::uint32_t reg) {
  if (reg % kPortSelStride == 0 && reg / kPortSelStride < Gpio::kPorts) {
    return reg / kPortSelStride;
  }
  return Gpio::kPorts;
}

std::uint32_t Hsiom::read(std::uint32_t offset, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const unsigned port = port_of(l.reg);
  if (port < Gpio::kPorts) {
    return chip::read_lanes(sel_[port], offset, size);
  }
  diag_->misuse(kHsiomSource, "read of " + chip::hex_offset(base_, l.reg) +
                                  ", which is no HSIOM register (PORT_SEL n is at +0x100 n)");
  return 0;
}

void Hsiom::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const chip::Lanes l = chip::lanes(offset, size);
  const unsigned port = port_of(l.reg);
  if (port >= Gpio::kPorts) {
    diag_->misuse(kHsiomSource, "write to " + chip::hex_offset(base_, l.reg) +
                                    ", which is no HSIOM register (PORT_SEL n is at +0x100 n)");
    return;
  }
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
  const unsigned port = offset / kPortStride;
  const std::uint32_t reg = offset % kPortStride;
  if (port < kPorts) {
    const Port& p = ports_[port];
    switch (reg) {
      case kDr:
        value = p.dr;
        return true;
      case kPs:
        // The pins as they stand; the board is not told of this read (it checks the display
        // module's read timing only for the firmware's reads).
        value = p.ps;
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
      case kIntr:
        value = 0;  // pin interrupts are not modelled
        return true;
      default:
        break;
    }
  }
  why = "no GPIO register at " + chip::hex_offset(base_, offset);
  return false;
}

bool Hsiom::debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) {
  const unsigned port = port_of(offset);
  if (port < Gpio::kPorts) {
    value = sel_[port];
    return true;
  }
  why = "no HSIOM register at " + chip::hex_offset(base_, offset);
  return false;
}

}  // namespace sim
