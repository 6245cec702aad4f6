#pragma once
// GPIO ports 0-4 (+0x100 n) and the HSIOM port selects (+0x100 n) of the PSoC 4200, with the
// electrical resolution of each pin: the MCU's driver (drive mode and output data, or the
// peripheral HSIOM routes there) against what the board's devices drive.
//
// Connects to: the board, through GpioListener (level changes, watched reads, the SCB0 RX
// input), and set_external() for the devices' drivers. The board says where the UART's lines
// reach the pins (UartPins).
// Accuracy:
// - DR, PS (read-only), PC (drive modes [23:0], VTRIP_SEL and SLOW kept but without effect),
//   PC2 (input buffer disable). INTR_CFG and INTR are notes: no pin interrupt is modelled.
//   DR_SET/DR_CLR/DR_INV (+0x40/+0x44/+0x48) are not known on the 4200: using them is misuse.
// - Drive modes: 0 analog High-Z (input buffer off, PS reads 0), 1 High-Z input, 2 strong 0 /
//   resistive 1, 3 resistive 0 / strong 1, 4 strong 0 / off, 5 off / strong 1, 6 strong,
//   7 resistive 0 / resistive 1. PC2 turns a pin's input buffer off (PS reads 0).
// - Resolution: a strong driver beats a resistive one; two strong drivers of opposite levels,
//   or the MCU driving strongly while a device's push-pull output drives the same pin, are bus
//   contention (misuse, reported once per onset, "bus contention on P1.2"); the pin then reads 0.
//   A pin no one drives keeps its last level (the charge on the line).
// - Devices drive a pin push-pull (display data, serial line) or sink it (an encoder contact
//   through its diode, which can only pull low).
// - HSIOM: PORT_SEL n at +0x100 n, 4 bits per pin (unsure: one 4200 map says +4 n; we build on
//   +0x100 n, so an access at +4 n is reported as no register). Value 0 = DR drives the pin.
//   The UART's selection on its RX / TX pins (9 on P4.0 / P4.1 for SCB0 on this board) connects
//   them: the RX pin is then driven by nothing and its input goes to the SCB; the TX pin's output
//   data is the SCB's TX line, which idles high (nothing is ever sent). Other routes are not
//   modelled: the pin is not driven (a note).
// - The SCB's RX input reads 1 (idle) while its RX pin is not routed to it.

#include <array>
#include <cstdint>
#include <string>

#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "time/kept.hpp"

namespace sim {

class GpioListener : public PassStatements {
 public:
  // The levels of the pins in `changed` (bit i = pin i) of `port` changed.
  virtual void pins_changed(unsigned port, std::uint8_t changed) = 0;
  // The firmware read PS of a port whose reads are watched (see Gpio::watch_reads).
  virtual void pins_sampled(unsigned port) = 0;
  // The input of the UART's receiver changed.
  virtual void uart_rx_changed(bool level) = 0;
  // Until when a firmware read of PS on a watched `port` made now returns what it returns now
  // and changes nothing (Device::stable_until): the devices there say; 0 by default.
  virtual Cycles sampled_stable_until(unsigned port) const {
    (void)port;
    return 0;
  }

  // ---- Loop passes that write the pins (PassStatements): what the devices behind the pins say
  // of a pass, and until when what they did for the pin change just made stands still (kNever:
  // it does not depend on the time). By default they take no part, and such a pass is run.
  virtual Cycles pins_stable_until() const { return 0; }

 protected:
  ~GpioListener() = default;
};

// Where the SCB's UART lines reach the pins: one port, its RX and TX pins, and the HSIOM
// selection that connects them there.
struct UartPins {
  unsigned port;
  unsigned rx_pin;
  unsigned tx_pin;
  std::uint32_t hsiom_sel;
};

class Gpio final : public Device {
 public:
  static constexpr unsigned kPorts = 5;
  static constexpr unsigned kPins = 8;
  static constexpr std::uint32_t kPortStride = 0x100;

  // Register offsets inside a port.
  static constexpr std::uint32_t kDr = 0x00;
  static constexpr std::uint32_t kPs = 0x04;
  static constexpr std::uint32_t kPc = 0x08;
  static constexpr std::uint32_t kIntrCfg = 0x0C;
  static constexpr std::uint32_t kIntr = 0x10;
  static constexpr std::uint32_t kPc2 = 0x18;
  static constexpr std::uint32_t kDrSet = 0x40;
  static constexpr std::uint32_t kDrClr = 0x44;
  static constexpr std::uint32_t kDrInv = 0x48;

  // Drive modes (PC, 3 bits per pin).
  static constexpr std::uint32_t kAnalogHiZ = 0;
  static constexpr std::uint32_t kDigitalHiZ = 1;
  static constexpr std::uint32_t kResPullUp = 2;
  static constexpr std::uint32_t kResPullDown = 3;
  static constexpr std::uint32_t kOpenDrainLow = 4;
  static constexpr std::uint32_t kOpenDrainHigh = 5;
  static constexpr std::uint32_t kStrong = 6;
  static constexpr std::uint32_t kResPullUpDown = 7;

  // HSIOM selection: the port's DR drives the pin.
  static constexpr std::uint32_t kHsiomGpio = 0;

  // `base`: where the board placed the block (for reports); `uart`: where the UART's lines are.
  Gpio(std::uint32_t base, Diagnostics* diag, GpioListener* listener, UartPins uart);
  // The block's registers (offsets from its base): one port's, repeated for each port.
  static const RegisterTable& registers();
  // Registers to their reset values (the devices' drivers stay); tells the listener of changes.
  void reset();

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) override;
  // DR, PC, PC2 and PS change only through writes and what devices drive at their events; a
  // read of PS on a watched port is a device's business (pins_sampled), which the listener
  // answers (sampled_stable_until).
  Cycles stable_until(std::uint32_t offset, unsigned size) const override;
  // DR and PC always; PS of a port whose reads are not watched always, of a watched one while
  // its owner says a read would change nothing (quiet_reads).
  DirectRead direct_read(std::uint32_t offset) override;
  // A loop pass that writes the ports: they and the devices behind the pins (the listener) must
  // hold what they held at its first write, and the UART's input must not have moved.
  bool pass_begin() override;
  Cycles written_stable_until() const override;
  bool pass_left_as_was(Cycles period) override;
  bool pass_told_observers() const override;
  void pass_replay(Cycles shift, Cycles from, Cycles to) override;
  void pass_shift(Cycles delta) override;

  // What the board's devices do to the pins of `port`: pins in `drive` are driven push-pull to
  // their bit of `levels`; pins in `sink` are pulled low. No change, no work.
  void set_external(unsigned port, std::uint8_t drive, std::uint8_t levels, std::uint8_t sink);
  // The HSIOM selection of `port` (4 bits per pin).
  void set_port_sel(unsigned port, std::uint32_t sel);
  // Reads of PS on `port` are reported to the listener (pins_sampled).
  void watch_reads(unsigned port, bool watch);
  // A watched port's reads of PS at a cycle t with *from <= t < *until would change nothing for
  // the listener (pins_sampled would do nothing), so the core may take them as direct reads.
  // The owner's own state, wiring like the listener; never by default.
  void quiet_reads(unsigned port, const Cycles* from, const Cycles* until) {
    quiet_from_[port] = from;
    quiet_until_[port] = until;
  }
  // The listener is told of level changes on `port` only when one of `pins` changed (all pins
  // by default); it is then told of every pin that changed.
  void listen(unsigned port, std::uint8_t pins) { listened_[port] = pins; }

  // Resolved pin levels, bit i = pin i.
  std::uint8_t levels(unsigned port) const { return ports_[port].level; }
  bool level(unsigned port, unsigned pin) const { return ((levels(port) >> pin) & 1u) != 0; }
  // Whether the devices drive or sink any pin of `port` (set_external).
  bool externally_driven(unsigned port) const {
    return (ports_[port].ext_drive | ports_[port].ext_sink) != 0;
  }
  // Pins on which some driver (MCU or device, strong or resistive) is active.
  std::uint8_t driven(unsigned port) const {
    const Port& p = ports_[port];
    const std::uint32_t m = mcu_drive(p);
    return static_cast<std::uint8_t>(m | (m >> 8) | p.ext_drive | p.ext_sink);
  }
  // Pins on which the MCU drives strongly.
  std::uint8_t mcu_strong(unsigned port) const {
    return static_cast<std::uint8_t>(mcu_drive(ports_[port]));
  }
  // What PS reads.
  std::uint8_t ps(unsigned port) const { return static_cast<std::uint8_t>(ports_[port].ps); }
  std::uint32_t dr(unsigned port) const { return ports_[port].dr; }
  std::uint32_t pc(unsigned port) const { return ports_[port].pc; }
  // The UART receiver's input, and where its lines are.
  bool uart_rx() const { return uart_rx_; }
  const UartPins& uart_pins() const { return uart_; }

 private:
  // What the MCU's drivers do for each pin of a port under the drive modes and routing (pc,
  // sel): strong, resistive and the value driven, for an output data bit of 0 and 1, and which
  // pins have their input buffer on (before PC2).
  // Each of `drive` packs the pins driven strongly (bits 0-7), resistively (8-15) and the
  // value driven (16-23) for an output data bit of 0 and of 1.
  struct Drivers {
    bool valid = false;
    std::uint32_t pc = 0;
    std::uint32_t sel = 0;
    std::array<std::uint32_t, 2> drive{};
    std::uint8_t input_buffer = 0;
    bool operator==(const Drivers&) const = default;
  };
  struct Port {
    // Registers.
    std::uint32_t dr = 0;
    std::uint32_t pc = 0;
    std::uint32_t pc2 = 0;
    std::uint32_t intr_cfg = 0;
    std::uint32_t sel = 0;  // HSIOM PORT_SEL
    // Devices, and what they make of the pins: driven high, and driven or pulled low.
    std::uint8_t ext_drive = 0;
    std::uint8_t ext_levels = 0;
    std::uint8_t ext_sink = 0;
    std::uint8_t ext_low = 0;
    // Resolved: the levels, and the pins in contention.
    std::uint8_t level = 0;
    std::uint8_t contention = 0;
    // The pins whose input buffer is on (drive mode and PC2), and what PS reads: level & ps_mask.
    std::uint8_t ps_mask = 0;
    std::uint32_t ps = 0;
    // The present drivers' packed words (Drivers::drive), for resolve().
    std::array<std::uint32_t, 2> drive{};
    // The drivers of the last two drive mode and routing settings (firmware switches between
    // two, e.g. data lines out and in); drivers[current] is the present one.
    std::array<Drivers, 2> drivers{};
    unsigned current = 0;
    bool operator==(const Port&) const = default;
  };

  // The MCU's drive of a port's pins under its output data, packed as Drivers::drive.
  static std::uint32_t mcu_drive(const Port& p) {
    const std::uint32_t dr = (p.dr & 0xFFu) * 0x010101u;
    return p.drive[0] ^ ((p.drive[0] ^ p.drive[1]) & dr);
  }

  Drivers drivers_for(unsigned port, std::uint32_t pc, std::uint32_t sel) const;
  void select_drivers(unsigned port);
  // Computes the drivers of the port's present setting into drivers[current].
  [[gnu::noinline]] void new_drivers(unsigned port);
  // Takes the resolved levels and tells the listener what changed.
  void resolve(unsigned port);
  // The rest of resolve() on the UART's port or at new contention, out of the common path.
  [[gnu::noinline]] void resolve_rest(unsigned port, std::uint8_t changed,
                                      std::uint8_t new_contention);
  // Each pin of `pins` just came into contention.
  [[gnu::noinline]] void report_contention(unsigned port, std::uint8_t pins);
  std::uint32_t read_port(unsigned port, std::uint32_t reg, std::uint32_t offset, unsigned size);
  void write_port(unsigned port, std::uint32_t reg, std::uint32_t v, std::uint32_t mask);
  [[gnu::noinline]] std::uint32_t read_other(unsigned port, std::uint32_t reg, std::uint32_t offset,
                                             unsigned size);
  // A firmware access the table says the model does not answer: reported.
  [[gnu::noinline]] void refused(const RegisterAt& at, bool write, std::uint32_t v);
  [[gnu::noinline]] void write_other(unsigned port, std::uint32_t reg, std::uint32_t v,
                                     std::uint32_t mask);

  RegisterReports reports_;
  Kept<Diagnostics*> diag_;
  Kept<GpioListener*> listener_;
  UartPins uart_;
  std::array<Port, kPorts> ports_{};
  // Wiring the owner sets: ports whose reads are watched (bit n = port n), pins listened to.
  Kept<std::uint8_t> watched_ = 0;
  Kept<std::array<std::uint8_t, kPorts>> listened_ =
      std::array<std::uint8_t, kPorts>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Kept<std::array<const Cycles*, kPorts>> quiet_from_ = std::array<const Cycles*, kPorts>{
      &kNowhere[0], &kNowhere[0], &kNowhere[0], &kNowhere[0], &kNowhere[0]};
  Kept<std::array<const Cycles*, kPorts>> quiet_until_ = std::array<const Cycles*, kPorts>{
      &kNowhere[1], &kNowhere[1], &kNowhere[1], &kNowhere[1], &kNowhere[1]};
  bool uart_rx_ = true;
  // What the ports held at a loop pass's first write (pass_begin), and whether the UART was told
  // of its input since.
  std::array<Port, kPorts> pass_ports_{};
  bool pass_uart_rx_ = true;
  bool pass_told_uart_ = false;
};

class Hsiom final : public Device {
 public:
  static constexpr std::uint32_t kPortSelStride = 0x100;

  // `base`: where the board placed the block (for reports).
  Hsiom(std::uint32_t base, Diagnostics* diag, Gpio* gpio);
  void reset();
  // The block's registers (offsets from its base).
  static const RegisterTable& registers();

  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool debug_read(std::uint32_t offset, std::uint32_t& value, std::string& why) override;
  Cycles stable_until(std::uint32_t offset, unsigned size) const override;

  std::uint32_t port_sel(unsigned port) const { return sel_[port]; }

 private:
  RegisterReports reports_;
  Kept<Diagnostics*> diag_;
  Kept<Gpio*> gpio_;
  std::array<std::uint32_t, Gpio::kPorts> sel_{};
};

// "P1.2"
std::string pin_text(unsigned port, unsigned pin);

}  // namespace sim
