// The board: memory map, image loading, power-on, and the one place that wires the chip's pins
// to the display, the knobs and the serial peer.
//
// Wiring (board facts):
//   P1.0-P1.3 DB4-DB7, P1.4 E, P1.5 RS, P1.6 R/W  -> HD44780 module (drives DB while R/W = E = 1)
//   P2.0-P2.2 select lines of knobs 0-2 (active low), P2.3 A, P2.4 B <- knob contacts (sink)
//   P4.0 RX <- serial peer (push-pull line), P4.1 TX (SCB0 through HSIOM 9)
//   SCB0 interrupt -> NVIC line 10
// Each model sits where chip/memory_map.hpp places it; the models know only their offsets.

#include "board/board.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <utility>
#include <vector>

#include "chip/clock_dividers.hpp"
#include "chip/cpuss.hpp"
#include "chip/gpio.hpp"
#include "chip/memory_map.hpp"
#include "chip/reserved.hpp"
#include "chip/scb_uart.hpp"
#include "chip/srss.hpp"
#include "core/cpu.hpp"
#include "core/insn.hpp"
#include "devices/encoders.hpp"
#include "devices/hd44780.hpp"
#include "devices/serial_peer.hpp"
#include "elf/elf.hpp"
#include "elf/lines.hpp"
#include "elf/variables.hpp"

namespace sim {

namespace {

using chip::kFlashBase;
using chip::kFlashSize;
using chip::kSramBase;
using chip::kSramSize;
// The core's private peripherals (NVIC, SysTick, SCB), which the core answers itself.
constexpr std::uint32_t kPpbBase = SystemControl::kBase;
constexpr std::uint32_t kPpbSize = SystemControl::kSize;

// SCB0's UART on P4.0 (RX) and P4.1 (TX), connected there by HSIOM selection 9 (ACT_1), and its
// interrupt on NVIC line 10 (Board::kSerialIrq, which profiles name).
constexpr UartPins kScb0Pins{4, 0, 1, 9};
constexpr unsigned kScb0IrqLine = Board::kSerialIrq;
// The facade restates the core's exception numbers for front ends, which cannot include core/.
static_assert(Board::kSysTickException == SystemControl::kSystick);
static_assert(Board::interrupt_exception(0) == SystemControl::kIrq0);
static_assert(Board::kSerialIrq < SystemControl::kIrqLines);

static_assert(Board::kSerialBitRate == SerialPeer::kDefaultBitRate);

// Scheduler slots after the core's.
constexpr std::uint32_t kSlotScb0 = Cpu::kEventSlotBase + Cpu::kEventSlots;
constexpr std::uint32_t kSlotEncoders = kSlotScb0 + 1;
constexpr std::uint32_t kSlotSerial = kSlotScb0 + 2;

// Port pins of the wiring.
constexpr unsigned kLcdPort = 1;
constexpr std::uint8_t kLcdDbMask = 0x0F;
constexpr unsigned kLcdE = 4;
constexpr unsigned kLcdRs = 5;
constexpr unsigned kLcdRw = 6;
constexpr std::uint8_t kLcdMask = 0x7F;
constexpr unsigned kEncPort = 2;
constexpr std::uint8_t kSelectMask = 0x07;
constexpr unsigned kEncA = 3;
constexpr unsigned kEncB = 4;
constexpr std::uint8_t kEncAPin = 1u << kEncA;
constexpr std::uint8_t kEncBPin = 1u << kEncB;
constexpr unsigned kSerialPort = kScb0Pins.port;
constexpr std::uint8_t kRxPin = 1u << kScb0Pins.rx_pin;

// The functions an idle pass of the firmware's main loop runs in: the loop itself, the encoder
// scan and the timer poll it calls between ticks.
constexpr const char* kIdleFunctions[] = {"main", "main_loop_pass", "encoder_update",
                                          "Tempix_GetTimerStatus"};

Cpu::Watch cpu_watch(Board::Watch kind) {
  switch (kind) {
    case Board::Watch::kRead:
      return Cpu::Watch::kRead;
    case Board::Watch::kWrite:
      return Cpu::Watch::kWrite;
    case Board::Watch::kAccess:
      break;
  }
  return Cpu::Watch::kAccess;
}

struct PinAt {
  std::uint8_t port;
  std::uint8_t pin;
};
constexpr PinAt kPinAt[static_cast<std::size_t>(Pin::kCount)] = {
    {kLcdPort, 0},
    {kLcdPort, 1},
    {kLcdPort, 2},
    {kLcdPort, 3},
    {kLcdPort, kLcdE},
    {kLcdPort, kLcdRs},
    {kLcdPort, kLcdRw},
    {kEncPort, 0},
    {kEncPort, 1},
    {kEncPort, 2},
    {kEncPort, kEncA},
    {kEncPort, kEncB},
    {kSerialPort, kScb0Pins.rx_pin},
    {kSerialPort, kScb0Pins.tx_pin},
};

bool bit(std::uint8_t value, unsigned n) { return ((value >> n) & 1u) != 0; }

// The board pin at each port pin, or Pin::kCount for one the board does not wire.
constexpr std::uint8_t kPorts = 5;
constexpr auto kPinOf = [] {
  std::array<std::array<Pin, 8>, kPorts> of{};
  for (auto& port : of) {
    port.fill(Pin::kCount);
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(Pin::kCount); ++i) {
    of[kPinAt[i].port][kPinAt[i].pin] = static_cast<Pin>(i);
  }
  return of;
}();

// The pins of each port that the board names (for pin observers).
constexpr auto kNamedPins = [] {
  std::array<std::uint8_t, kPorts> named{};
  for (const PinAt& at : kPinAt) {
    named[at.port] = static_cast<std::uint8_t>(named[at.port] | (1u << at.pin));
  }
  return named;
}();

// The image's functions, line table and mapping symbols.
struct ImageCode {
  std::vector<Board::Function> functions;
  std::vector<Board::SourceLine> lines;
  std::vector<std::uint32_t> data;   // addresses where literal pools start ($d), sorted
  std::vector<std::uint32_t> thumb;  // addresses where code starts again ($t), sorted
};

}  // namespace

const char* pin_name(Pin pin) {
  switch (pin) {
    case Pin::kLcdDb4:
      return "LCD_DB4";
    case Pin::kLcdDb5:
      return "LCD_DB5";
    case Pin::kLcdDb6:
      return "LCD_DB6";
    case Pin::kLcdDb7:
      return "LCD_DB7";
    case Pin::kLcdE:
      return "LCD_E";
    case Pin::kLcdRs:
      return "LCD_RS";
    case Pin::kLcdRw:
      return "LCD_RW";
    case Pin::kSel0:
      return "ENCC0";
    case Pin::kSel1:
      return "ENCC1";
    case Pin::kSel2:
      return "ENCC2";
    case Pin::kEncA:
      return "ENCA";
    case Pin::kEncB:
      return "ENCB";
    case Pin::kRx:
      return "RX";
    case Pin::kTx:
      return "TX";
    case Pin::kCount:
      break;
  }
  return "?";
}

struct Board::Impl final : GpioListener,
                           OutputListener,
                           VectorTableSwitch,
                           MisuseListener,
                           CodeSymbols {
  Scheduler scheduler;
  Diagnostics diag;
  Bus bus;
  Cpu cpu{bus, scheduler, diag};
  Cpuss cpuss{chip::kCpussBase, &diag, this};
  Srss srss{chip::kSrssBase, &diag};
  ClockDividers clocks{chip::kClockDividersBase, &scheduler, &diag};
  Gpio gpio{chip::kGpioBase, &diag, this, kScb0Pins};
  Hsiom hsiom{chip::kHsiomBase, &diag, &gpio};
  ScbUart scb0{chip::kScb0Base, &scheduler, kSlotScb0, &diag, IrqLine{&cpu, kScb0IrqLine}, &clocks};
  Reserved sflash{"sflash", chip::kSflashBase, true, &diag};
  Reserved rom{"rom", chip::kRomBase, true, &diag};
  Reserved scb1{"scb1", chip::kScb1Base, false, &diag};
  Hd44780 lcd{&scheduler, &diag};
  EncoderBank encoders{&scheduler, kSlotEncoders};
  SerialPeer serial{&scheduler, kSlotSerial};

  std::shared_ptr<const ElfImage> image;  // never changed after loading, so copies share it
  // The image's functions and line table, read when first asked for and shared by copies.
  mutable std::shared_ptr<const ImageCode> code;
  std::uint32_t stack_top = 0;
  std::uint32_t stack_bottom = 0;
  std::optional<Fault> fault;
  Kept<PinObserver*> observer = nullptr;  // not part of a snapshot
  Kept<InputObserver*> inputs = nullptr;  // nor this
  Kept<bool> giving = false;              // give() replays an input: the observer is not told
  // Inside drive_lcd_data(): a change of the data lines is the display's own answer.
  Kept<bool> driving_lcd = false;
  // While run_until_display_change() runs: the display version it started from.
  std::optional<std::uint64_t> stop_unless_version;

  // A loop pass that writes the pins (GpioListener::pass_begin): the display at the pass's first
  // change of its pins (taken then, when there is one), the stamps of the display that moved
  // with it, the pin observer then and the pin changes it heard since (for telling again).
  bool pass_open = false;
  bool lcd_marked = false;
  Hd44780 lcd_mark{&scheduler, &diag};
  std::uint32_t lcd_moved = 0;
  PinObserver* pass_observer = nullptr;
  struct PinChange {
    Pin pin;
    bool level;
    Cycles at;
  };
  std::array<PinChange, 48> pass_pins{};
  unsigned pass_pin_count = 0;
  bool pass_pins_lost = false;   // more than pass_pins holds
  bool planted_dropped = false;  // the planted fault left out its one pin change

  Impl() {
    bus.add_memory("flash", kFlashBase, kFlashSize, false);
    bus.add_memory("sram", kSramBase, kSramSize, true);
    bus.add_device("sflash", chip::kSflashBase, chip::kSflashSize, &sflash);
    bus.add_device("rom", chip::kRomBase, chip::kRomSize, &rom);
    bus.add_device("cpuss", chip::kCpussBase, chip::kBlockSize, &cpuss);
    bus.add_device("hsiom", chip::kHsiomBase, chip::kBlockSize, &hsiom);
    bus.add_device("clk", chip::kClockDividersBase, chip::kBlockSize, &clocks);
    bus.add_device("gpio", chip::kGpioBase, chip::kBlockSize, &gpio);
    bus.add_device("scb0", chip::kScb0Base, chip::kBlockSize, &scb0);
    bus.add_device("scb1", chip::kScb1Base, chip::kBlockSize, &scb1);
    bus.add_device("srss", chip::kSrssBase, chip::kBlockSize, &srss);
    bus.set_diagnostics(&diag);
    diag.bind(&scheduler, cpu.current_pc_ptr(), this);
    diag.set_misuse_listener(this);
    clocks.set_listener(&scb0);
    encoders.set_listener(this);
    serial.set_listener(this);
    gpio.watch_reads(kLcdPort, true);
    gpio.quiet_reads(kLcdPort, lcd.quiet_reads_from(), lcd.quiet_reads_until());
    listen_pins();
  }

  // Built and wired in one pass (above); a snapshot is the state of every member, which the
  // defaulted assignment copies while each model keeps its wiring (sim/time/kept.hpp).
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = default;

  // The pins whose changes the board acts on: the display's and the knobs' select lines, and
  // with a pin observer every pin the board names.
  void listen_pins() {
    for (unsigned port = 0; port < kPorts; ++port) {
      std::uint8_t pins = port == kLcdPort ? kLcdMask : port == kEncPort ? kSelectMask : 0;
      if (observer != nullptr) {
        pins |= kNamedPins[port];
      }
      gpio.listen(port, pins);
    }
  }

  // Skipping and its partner in the receiver: whole serial frames in one event. Both are
  // exact, so they go together; off, every instruction runs and every bit is sampled by itself.
  void set_skipping(bool on) {
    cpu.set_skipping(on);
    scb0.set_whole_frames(on);
  }

  // Tells the input observer of an input the board has just taken.
  void told(BoardInput input) {
    if (inputs != nullptr && !giving) {
      input.at = scheduler.now();
      inputs->input_given(input);
    }
  }

  // ---- MisuseListener: the run stops after the access that made the report.
  void misuse_reported() override { cpu.request_stop(); }

  // Reads the image and writes it into flash (and SRAM, for segments that load there).
  void load(const std::string& path) {
    try {
      auto loaded = std::make_shared<ElfImage>(load_elf(path));
      for (const ElfSegment& seg : loaded->segments) {
        const auto file_bytes = static_cast<std::uint32_t>(seg.data.size());
        if (!inside_memory(seg.paddr, file_bytes) || !inside_memory(seg.vaddr, seg.memsz)) {
          char text[160];
          std::snprintf(text, sizeof text,
                        ": segment at 0x%08x (runs at 0x%08x, %u bytes) lies outside flash "
                        "(0x%08x-0x%08x) and SRAM (0x%08x-0x%08x)",
                        seg.paddr, seg.vaddr, seg.memsz, kFlashBase, kFlashBase + kFlashSize - 1,
                        kSramBase, kSramBase + kSramSize - 1);
          throw LoadError(path + text);
        }
      }
      load_into(bus, *loaded);
      image = std::move(loaded);
    } catch (const ElfError& e) {
      throw LoadError(e.what());
    }
  }

  static bool inside_memory(std::uint32_t address, std::uint32_t length) {
    const auto inside = [&](std::uint32_t base, std::uint32_t size) {
      return address >= base && length <= size && address - base <= size - length;
    };
    return length == 0 || inside(kFlashBase, kFlashSize) || inside(kSramBase, kSramSize);
  }

  const ImageCode& code_info() const;
  // The debug probe's fill of the stack region, before the core starts (see Board::stack_use).
  void fill_stack() {
    std::uint32_t top = 0;
    if (image == nullptr || !bus.peek(kFlashBase, 4, top) || top - kSramBase > kSramSize ||
        top % 4 != 0) {
      return;  // no stack in SRAM to measure
    }
    // Only an image that says where its static data ends has a stack region to fill.
    const ElfSymbol* end = image->symbol("__bss_end");
    if (end == nullptr) {
      return;
    }
    const std::uint32_t bottom = (end->address + 3) & ~3u;
    if (bottom - kSramBase >= top - kSramBase) {
      return;
    }
    for (std::uint32_t a = bottom; a < top; a += 4) {
      bus.poke(a, 4, Board::kStackFill);
    }
    stack_top = top;
    stack_bottom = bottom;
  }

  void power_on() {
    fill_stack();
    lcd.power_on();
    cpuss.reset();
    srss.reset();
    clocks.reset();
    gpio.reset();
    hsiom.reset();
    scb0.reset();
    drive_encoder_inputs();
    drive_serial_line();
    cpu.reset();
  }

  // What a stop of the core means for the board; a fault is kept for fault().
  Stop stop_of(CpuStop stop) {
    switch (stop) {
      case CpuStop::kLimit:
        break;
      case CpuStop::kBreakpoint:
        return Stop::kBreakpoint;
      case CpuStop::kWatchpoint:
        return Stop::kWatchpoint;
      case CpuStop::kFault: {
        const std::optional<CpuFault>& f = cpu.last_fault();
        fault = f ? Fault{f->pc, f->what} : Fault{cpu.reg(15), "HardFault"};
        add_fault_context();
        return Stop::kFault;
      }
      case CpuStop::kLockup: {
        const std::optional<CpuFault>& f = cpu.last_fault();
        fault = Fault{f ? f->pc : cpu.reg(15),
                      "lockup (a fault inside HardFault)" + (f ? ": " + f->what : "")};
        add_fault_context();
        return Stop::kFault;
      }
    }
    return Stop::kTime;
  }

  // The symbol of the fault's pc and the registers where the core faulted.
  void add_fault_context() {
    fault->symbol = symbol_of(fault->pc);
    if (const std::optional<CpuFaultContext>& c = cpu.fault_context()) {
      Fault::Registers r{};
      std::copy(c->r.begin(), c->r.end(), r.begin());
      r[16] = c->xpsr;
      fault->registers = r;
    }
  }

  // ---- CodeSymbols
  // The function whose extent holds `address`; else a symbol without a size (an assembly label,
  // a function or a plain one, not a mapping symbol) holds the code up to the next symbol.
  std::string symbol_of(std::uint32_t address) const override {
    if (image == nullptr) {
      return "";
    }
    // Labels name code only within the executable segment that holds the address.
    const ElfSegment* segment = nullptr;
    for (const ElfSegment& seg : image->segments) {
      if ((seg.flags & 1u) != 0 && address - seg.vaddr < seg.memsz) {
        segment = &seg;
      }
    }
    const ElfSymbol* holder = nullptr;  // a sized function holding the address
    const ElfSymbol* below = nullptr;   // the nearest label at or below it
    for (const ElfSymbol& sym : image->symbols) {
      const bool label =
          sym.type == ElfSymbol::Type::kFunc ||
          (sym.type == ElfSymbol::Type::kNone && !sym.name.empty() && !sym.name.starts_with('$'));
      if (!label || sym.address > address) {
        continue;
      }
      if (sym.size == 0 && (segment == nullptr || sym.address < segment->vaddr)) {
        continue;
      }
      if (sym.type == ElfSymbol::Type::kFunc && sym.size > 0 && address - sym.address < sym.size &&
          (holder == nullptr || sym.address > holder->address)) {
        holder = &sym;
      }
      if (below == nullptr || sym.address > below->address ||
          (sym.address == below->address && sym.size > below->size)) {
        below = &sym;
      }
    }
    const ElfSymbol* s = holder != nullptr ? holder : below;
    if (s == nullptr || (s == below && holder == nullptr && s->size > 0)) {
      return "";  // past the end of the function below it
    }
    const std::uint32_t offset = address - s->address;
    if (offset == 0) {
      return s->name;
    }
    char text[16];
    std::snprintf(text, sizeof text, "+0x%x", offset);
    return s->name + text;
  }

  // ---- VectorTableSwitch
  void set_vector_base(std::uint32_t base) override { cpu.set_vector_base(base); }

  // ---- GpioListener
  // Tells the pin observer of each named pin in `changed`.
  [[gnu::noinline]] void tell_observer(unsigned port, std::uint8_t changed) {
    const std::uint8_t levels = gpio.levels(port);
    for (unsigned bits = port < kPorts ? changed : 0; bits != 0; bits &= bits - 1) {
      const auto n = static_cast<unsigned>(std::countr_zero(bits));
      if (const Pin pin = kPinOf[port][n]; pin != Pin::kCount) {
        observer->pin_changed(pin, bit(levels, n), scheduler.now());
        if (pass_observer != nullptr) {
          keep_pass_pin(pin, bit(levels, n));
        }
      }
    }
  }

  void pins_changed(unsigned port, std::uint8_t changed) override {
    if (observer != nullptr) {
      tell_observer(port, changed);
    }
    const std::uint8_t levels = gpio.levels(port);
    if (port == kLcdPort) {
      if ((changed & kLcdMask) != 0) {
        if (pass_open && !lcd_marked) {
          lcd_mark = lcd;
          lcd_marked = true;
        }
        if (driving_lcd) {
          // The display's own drive moved the data lines in this instant: it sees them, and
          // what it drives stays as it is (nothing else of it changed since).
          lcd.set_data_lines(levels & kLcdDbMask);
          return;
        }
        lcd.set_pins(bit(levels, kLcdE), bit(levels, kLcdRs), bit(levels, kLcdRw),
                     levels & kLcdDbMask);
        // Nothing to drive, and nothing driven before: the lines stay as they are.
        if (lcd.drives_data() || gpio.externally_driven(kLcdPort)) {
          drive_lcd_data();
        }
        if (stop_unless_version && lcd.version() != *stop_unless_version) {
          cpu.request_stop();
        }
      }
    } else if (port == kEncPort && (changed & kSelectMask) != 0) {
      drive_encoder_inputs();
    }
  }

  // A read of the display's data lines: the module checks the read timing, and what it drives
  // is taken again, since its busy flag may have fallen while E stayed high; a read the module
  // says is quiet would do neither.
  void pins_sampled(unsigned port) override {
    if (port == kLcdPort && lcd.drives_data() && !lcd.read_is_quiet()) {
      lcd.data_sampled();
      drive_lcd_data();
    }
  }

  void uart_rx_changed(bool level) override { scb0.set_rx(level); }

  // A read of the display's data lines while the module drives them stands still while the
  // module says its reads are quiet; a read of pins no device answers changes nothing.
  Cycles sampled_stable_until(unsigned port) const override {
    return port == kLcdPort && lcd.drives_data() ? lcd.quiet_now_until() : kNever;
  }

  // ---- GpioListener: loop passes that write the pins. Of the devices behind them only the
  // display keeps state the pins change (the knobs answer their select lines from their own
  // state, and the UART's input is the GPIO's to watch).
  bool pass_begin() override {
    pass_open = true;
    lcd_marked = false;
    lcd_moved = 0;
    pass_observer = observer;
    pass_pin_count = 0;
    pass_pins_lost = false;
    return true;
  }
  Cycles pins_stable_until() const override { return lcd.stable_until(); }
  // A pin observer that came or went during the pass heard some of its changes and not others.
  bool pass_left_as_was(Cycles period) override {
    pass_open = false;
    return observer == pass_observer && !pass_pins_lost &&
           (!lcd_marked || lcd.left_as_was(lcd_mark, period, lcd_moved));
  }
  bool pass_told_observers() const override { return observer != nullptr && pass_pin_count > 0; }
  void pass_replay(Cycles shift, Cycles from, Cycles to) override {
    for (unsigned i = 0; i < pass_pin_count; ++i) {
      const PinChange& c = pass_pins[i];
      if (c.at < from || c.at >= to) {
        continue;
      }
      if (cpu.planted_skip_fault() == Cpu::PlantedFault::kReplayDropsPinChange &&
          !planted_dropped) {
        planted_dropped = true;
        continue;
      }
      observer->pin_changed(c.pin, c.level, c.at + shift);
    }
  }
  void pass_shift(Cycles delta) override { lcd.move_stamps(lcd_moved, delta); }
  void keep_pass_pin(Pin pin, bool level) {
    if (pass_pin_count == pass_pins.size()) {
      pass_pins_lost = true;
      return;
    }
    pass_pins[pass_pin_count++] = PinChange{pin, level, scheduler.now()};
  }

  // ---- OutputListener (knobs and serial peer)
  void outputs_changed() override {
    drive_encoder_inputs();
    drive_serial_line();
  }

  // ---- what the devices drive
  void drive_lcd_data() {
    driving_lcd = true;
    if (lcd.drives_data()) {
      gpio.set_external(kLcdPort, kLcdDbMask, lcd.data_out() & kLcdDbMask, 0);
    } else {
      gpio.set_external(kLcdPort, 0, 0, 0);
    }
    driving_lcd = false;
  }

  void drive_encoder_inputs() {
    // A knob is selected only while its select line is actually pulled low; a line that no one
    // drives closes no circuit through the contacts.
    const std::uint8_t low =
        static_cast<std::uint8_t>(~gpio.levels(kEncPort)) & gpio.driven(kEncPort) & kSelectMask;
    const std::uint8_t select = static_cast<std::uint8_t>(~low) & kSelectMask;
    std::uint8_t sink = 0;
    if (encoders.a_low(select)) {
      sink |= kEncAPin;
    }
    if (encoders.b_low(select)) {
      sink |= kEncBPin;
    }
    gpio.set_external(kEncPort, 0, 0, sink);
  }

  void drive_serial_line() {
    gpio.set_external(kSerialPort, kRxPin, serial.level() ? kRxPin : 0, 0);
  }
};

// ---- construction, snapshots

Board::Board(const std::string& elf_path) : impl_(std::make_unique<Impl>()) {
  impl_->load(elf_path);
  impl_->power_on();
}

// A copy is a board built and wired as every board is, holding the other's state and settings;
// observers are not copied.
Board::Board(const Board& other) : impl_(std::make_unique<Impl>()) {
  *impl_ = *other.impl_;
  impl_->set_skipping(other.skipping());
}

// The state only: this board keeps its wiring, its observers and its settings.
Board& Board::operator=(const Board& other) {
  if (this != &other) {
    *impl_ = *other.impl_;
  }
  return *this;
}

Board::~Board() = default;

// ---- time and running

Cycles Board::now() const { return impl_->scheduler.now(); }

Board::Stop Board::run_until(Cycles until) {
  Impl& b = *impl_;
  const std::size_t misuses = b.diag.misuse_count();
  // The core returns early when a model reports misuse (misuse_reported).
  while (b.scheduler.now() < until) {
    const Stop stop = b.stop_of(b.cpu.run(until));
    if (stop != Stop::kTime) {
      return stop;
    }
    if (b.diag.misuse_count() != misuses) {
      return Stop::kMisuse;
    }
    if (b.stop_unless_version && b.lcd.version() != *b.stop_unless_version) {
      return Stop::kTime;  // run_until_display_change
    }
  }
  return Stop::kTime;
}

Board::Stop Board::run_until_display_change(Cycles until) {
  Impl& b = *impl_;
  const std::uint64_t version = b.lcd.version();
  b.stop_unless_version = version;
  const Stop stop = run_until(until);
  b.stop_unless_version.reset();
  return stop;
}

void Board::set_skipping(bool on) { impl_->set_skipping(on); }
bool Board::skipping() const { return impl_->cpu.skipping(); }

// ---- faults and findings

std::optional<Board::Fault> Board::fault() const { return impl_->fault; }

std::string Board::symbol_of(std::uint32_t address) const { return impl_->symbol_of(address); }

std::string Board::describe_address(std::uint32_t address) const {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", address);
  const std::string symbol = symbol_of(address);
  return symbol.empty() ? std::string(text) : std::string(text) + " (" + symbol + ")";
}

std::string Board::format_registers(const Fault& fault, const std::string& indent) {
  if (!fault.registers) {
    return "";
  }
  static constexpr const char* kNames[17] = {"r0",  "r1", "r2", "r3", "r4",  "r5",
                                             "r6",  "r7", "r8", "r9", "r10", "r11",
                                             "r12", "sp", "lr", "pc", "xpsr"};
  std::string out;
  for (std::size_t i = 0; i < fault.registers->size(); ++i) {
    char cell[24];
    std::snprintf(cell, sizeof cell, "%-4s 0x%08x", kNames[i], (*fault.registers)[i]);
    out += (i % 4 == 0 ? indent : std::string("  ")) + cell;
    if (i % 4 == 3 || i + 1 == fault.registers->size()) {
      out += "\n";
    }
  }
  return out;
}
Diagnostics& Board::diagnostics() { return impl_->diag; }
const Diagnostics& Board::diagnostics() const { return impl_->diag; }
void Board::flush_reports() { impl_->scb0.note_totals(); }

// ---- display

std::string Board::row(int r) const { return impl_->lcd.row(r); }

std::array<std::string, 4> Board::screen() const { return {row(0), row(1), row(2), row(3)}; }

bool Board::display_on() const { return impl_->lcd.display_on(); }

std::array<std::array<std::uint8_t, 8>, 8> Board::glyphs() const { return impl_->lcd.glyphs(); }

std::uint64_t Board::display_version() const { return impl_->lcd.version(); }
Cycles Board::screen_changed_at() const { return impl_->lcd.rows_changed_at(); }

Cycles Board::display_changed_at() const { return impl_->lcd.changed_at(); }

Cycles Board::display_quiet_since() const { return impl_->lcd.quiet_since(); }

// ---- knobs

void Board::encoder_step(int enc, int dir) {
  impl_->encoders.step(enc, dir);
  impl_->drive_encoder_inputs();
  impl_->told({.kind = BoardInput::Kind::kEncoderStep,
               .index = enc,
               .value = static_cast<std::uint64_t>(dir)});
}

int Board::encoder_phase(int enc) const { return impl_->encoders.phase(enc); }

std::int64_t Board::encoder_turned(int enc) const { return impl_->encoders.turned(enc); }

Cycles Board::encoder_bounce_max(int enc) const { return impl_->encoders.bounce(enc); }

std::optional<bool> Board::encoder_stuck_state(int enc, int contact) const {
  using Stuck = EncoderBank::Stuck;
  const Stuck s = impl_->encoders.stuck(enc, contact);
  return s == Stuck::kFree ? std::nullopt : std::optional<bool>(s == Stuck::kClosed);
}

int Board::encoder_steps_per_detent(int enc) { return EncoderBank::steps_per_detent(enc); }

void Board::encoder_bounce(int enc, Cycles max, std::uint64_t seed) {
  impl_->encoders.set_bounce(enc, max, seed);
  impl_->told({.kind = BoardInput::Kind::kEncoderBounce, .index = enc, .value = max, .seed = seed});
}

void Board::encoder_stuck(int enc, int contact, std::optional<bool> low) {
  using Stuck = EncoderBank::Stuck;
  impl_->encoders.set_stuck(enc, contact,
                            !low ? Stuck::kFree : (*low ? Stuck::kClosed : Stuck::kOpen));
  impl_->drive_encoder_inputs();
  impl_->told({.kind = BoardInput::Kind::kEncoderStuck,
               .index = enc,
               .address = static_cast<std::uint32_t>(contact),
               .stuck = low});
}

void Board::display_fault(DisplayFault fault) {
  using F = Hd44780::Fault;
  impl_->lcd.set_fault(fault == DisplayFault::kStuckBusy ? F::kStuckBusy
                       : fault == DisplayFault::kDead    ? F::kDead
                                                         : F::kNone);
  impl_->drive_lcd_data();
  impl_->told(
      {.kind = BoardInput::Kind::kDisplayFault, .value = static_cast<std::uint64_t>(fault)});
}

void Board::display_corner(DisplayCorner corner) {
  impl_->lcd.set_corner(corner == DisplayCorner::kSlow ? Hd44780::Corner::kSlow
                                                       : Hd44780::Corner::kTypical);
}

Board::DisplayCorner Board::display_corner() const {
  return impl_->lcd.corner() == Hd44780::Corner::kSlow ? DisplayCorner::kSlow
                                                       : DisplayCorner::kTypical;
}

Board::DisplayFault Board::display_fault() const {
  switch (impl_->lcd.fault()) {
    case Hd44780::Fault::kStuckBusy:
      return DisplayFault::kStuckBusy;
    case Hd44780::Fault::kDead:
      return DisplayFault::kDead;
    case Hd44780::Fault::kNone:
      break;
  }
  return DisplayFault::kNone;
}

// ---- serial peer

void Board::serial_bit_rate(double bit_rate) {
  impl_->serial.set_bit_rate(bit_rate);
  impl_->told({.kind = BoardInput::Kind::kSerialBitRate, .rate = bit_rate});
}

void Board::serial_framing(const SerialFraming& framing) {
  impl_->serial.set_framing(framing);
  impl_->told({.kind = BoardInput::Kind::kSerialFraming, .framing = framing});
}

Cycles Board::serial_send(const std::vector<std::uint8_t>& bytes) {
  const Cycles end = impl_->serial.send(bytes);
  impl_->told({.kind = BoardInput::Kind::kSerialSend, .bytes = bytes});
  return end;
}

Cycles Board::serial_send_error() {
  const Cycles end = impl_->serial.send_error();
  impl_->told({.kind = BoardInput::Kind::kSerialError});
  return end;
}

Cycles Board::serial_send_break(Cycles duration) {
  const Cycles end = impl_->serial.send_break(duration);
  impl_->told({.kind = BoardInput::Kind::kSerialBreak, .value = duration});
  return end;
}

Cycles Board::serial_idle_at() const { return impl_->serial.idle_at(); }

Board::SerialFrames Board::serial_frames() const {
  return SerialFrames{impl_->scb0.frames_whole(), impl_->scb0.frames_fallen_back()};
}

Board::SerialOverflows Board::serial_overflows() const {
  return SerialOverflows{impl_->scb0.overflows(), impl_->scb0.characters_lost()};
}

// ---- memory and symbols

std::optional<std::uint32_t> Board::symbol(const std::string& name) const {
  const std::optional<Symbol> s = lookup_symbol(name);
  return s ? std::optional<std::uint32_t>(s->address) : std::nullopt;
}

std::optional<Board::Symbol> Board::lookup_symbol(const std::string& name) const {
  if (impl_->image == nullptr) {
    return std::nullopt;
  }
  const ElfSymbol* sym = impl_->image->symbol(name);
  if (sym == nullptr) {
    return std::nullopt;
  }
  return Symbol{sym->address, sym->size};
}

std::vector<Board::CodeRange> Board::idle_code() const {
  std::vector<CodeRange> ranges;
  for (const char* name : kIdleFunctions) {
    if (const std::optional<Symbol> s = lookup_symbol(name); s && s->size > 0) {
      ranges.push_back(CodeRange{s->address, s->address + s->size});
    }
  }
  return ranges;
}

Board::Variable Board::variable(const std::string& expression) const {
  if (impl_->image == nullptr) {
    throw std::invalid_argument("no image is loaded");
  }
  const ElfVariable v = locate_variable(*impl_->image, expression);
  return Variable{v.address, v.size, v.is_signed, v.type};
}

std::uint32_t Board::read_memory(std::uint32_t address, unsigned size) const {
  std::uint32_t value = 0;
  if (!impl_->bus.peek(address, size, value)) {
    char text[64];
    std::snprintf(text, sizeof text, "no memory at 0x%08x (%u bytes)", address, size);
    throw std::out_of_range(text);
  }
  return value;
}

void Board::write_memory(std::uint32_t address, std::uint32_t value, unsigned size) {
  if (!impl_->bus.poke(address, size, value)) {
    char text[64];
    std::snprintf(text, sizeof text, "no memory at 0x%08x (%u bytes)", address, size);
    throw std::out_of_range(text);
  }
  impl_->told(
      {.kind = BoardInput::Kind::kWriteMemory, .address = address, .value = value, .size = size});
}

// ---- the core, for debuggers

std::uint32_t Board::reg(unsigned n) const { return impl_->cpu.reg(n); }
void Board::set_reg(unsigned n, std::uint32_t value) {
  impl_->cpu.set_reg(n, value);
  impl_->told({.kind = BoardInput::Kind::kRegister, .index = static_cast<int>(n), .value = value});
}
std::uint32_t Board::xpsr() const { return impl_->cpu.xpsr(); }
void Board::set_xpsr(std::uint32_t value) {
  impl_->cpu.set_xpsr(value);
  impl_->told({.kind = BoardInput::Kind::kXpsr, .value = value});
}

bool Board::in_handler() const { return impl_->cpu.exception_number() != 0; }

std::uint32_t Board::vector_base() const { return impl_->cpu.vector_base(); }
bool Board::locked_up() const { return impl_->cpu.locked_up(); }
Board::Stop Board::step() { return impl_->stop_of(impl_->cpu.step()); }
void Board::add_breakpoint(std::uint32_t address) { impl_->cpu.add_breakpoint(address); }
void Board::remove_breakpoint(std::uint32_t address) { impl_->cpu.remove_breakpoint(address); }

void Board::add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
  impl_->cpu.add_watchpoint(address, length, cpu_watch(kind));
}

void Board::remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind) {
  impl_->cpu.remove_watchpoint(address, length, cpu_watch(kind));
}

std::uint32_t Board::watch_hit() const { return impl_->cpu.watch_hit(); }

Board::StackUse Board::stack_use() const {
  const Impl& b = *impl_;
  StackUse use{b.stack_top, b.stack_bottom, 0};
  for (std::uint32_t a = b.stack_bottom; a < b.stack_top; a += 4) {
    std::uint32_t word = 0;
    if (b.bus.peek(a, 4, word) && word != kStackFill) {
      use.deepest = b.stack_top - a;
      break;
    }
  }
  return use;
}

// ---- debugger access

bool Board::debug_read(std::uint32_t address, std::uint32_t& value, std::string& why) {
  address &= ~3u;
  if (address - kPpbBase < kPpbSize) {
    if (impl_->cpu.debug_peek(address, value)) {
      return true;
    }
    SystemControl::debug_readable(address - kPpbBase, why);
    return false;
  }
  return impl_->bus.debug_read(address, value, why);
}

bool Board::debug_write(std::uint32_t address, std::uint32_t value, unsigned size,
                        std::string& why) {
  const bool written = debug_write_untold(address, value, size, why);
  if (written) {
    impl_->told(
        {.kind = BoardInput::Kind::kDebugWrite, .address = address, .value = value, .size = size});
  }
  return written;
}

bool Board::debug_write_untold(std::uint32_t address, std::uint32_t value, unsigned size,
                               std::string& why) {
  if ((size != 1 && size != 2 && size != 4) || address % size != 0) {
    why = "a write of " + std::to_string(size) + " bytes at " + hex(address) +
          " is no single aligned access of 1, 2 or 4 bytes";
    return false;
  }
  Impl& b = *impl_;
  if (address - kPpbBase < kPpbSize) {
    if (size != 4) {
      why = "core registers take word writes only";
      return false;
    }
    return SystemControl::debug_writable(address - kPpbBase, why) &&
           b.cpu.debug_write(address, value);
  }
  switch (b.bus.region(address, size)) {
    case Bus::Region::kMemory:
      return b.bus.poke(address, size, value);
    case Bus::Region::kDevice: {
      // A register the firmware may not write (read-only, not modelled, none) is refused to a
      // debugger too, without the misuse report a firmware write would make.
      for (const RegisterBlock& block : register_blocks()) {
        if (address - block.base < block.size) {
          const RegisterReports registers(*block.registers, block.name, block.base);
          return registers.debug_writable(address - block.base, why) &&
                 b.bus.write(address, size, value);
        }
      }
      why = "no register is modelled at " + hex(address);
      return false;
    }
    case Bus::Region::kNone:
      break;
  }
  why = "no memory or register at " + hex(address);
  return false;
}

bool Board::in_memory(std::uint32_t address, std::uint32_t length) const {
  return impl_->bus.region(address, length) == Bus::Region::kMemory;
}

bool Board::mapped(std::uint32_t address, std::uint32_t length) const {
  const auto in_ppb = address - kPpbBase < kPpbSize && length <= kPpbSize - (address - kPpbBase);
  return in_ppb || impl_->bus.region(address, length) != Bus::Region::kNone;
}

void Board::reset_to(const Board& power_on) {
  const std::uint8_t* held = std::as_const(*impl_).bus.memory_at(kFlashBase);
  const std::vector<std::uint8_t> flash(held, held + kFlashSize);
  *this = power_on;
  const std::uint8_t* then = std::as_const(*impl_).bus.memory_at(kFlashBase);
  if (!std::equal(flash.begin(), flash.end(), then)) {
    std::copy(flash.begin(), flash.end(), impl_->bus.memory_at(kFlashBase));
    impl_->cpu.reset();
  }
  if (impl_->inputs != nullptr) {
    impl_->inputs->board_reset();
  }
}

// ---- code and source

namespace {

std::shared_ptr<const ImageCode> read_code(const ElfImage& image) {
  auto code = std::make_shared<ImageCode>();
  for (const ElfSymbol& s : image.symbols) {
    if (s.type == ElfSymbol::Type::kFunc && s.size > 0) {
      code->functions.push_back(Board::Function{s.name, s.address, s.size});
    } else if (s.type == ElfSymbol::Type::kNone && (s.name == "$d" || s.name.starts_with("$d."))) {
      code->data.push_back(s.address);
    } else if (s.type == ElfSymbol::Type::kNone && (s.name == "$t" || s.name.starts_with("$t."))) {
      code->thumb.push_back(s.address & ~1u);
    }
  }
  std::sort(code->functions.begin(), code->functions.end(),
            [](const Board::Function& a, const Board::Function& b) {
              return a.address < b.address || (a.address == b.address && a.name < b.name);
            });
  // Aliases of one function (a weak default handler under several names) count once.
  code->functions.erase(std::unique(code->functions.begin(), code->functions.end(),
                                    [](const Board::Function& a, const Board::Function& b) {
                                      return a.address == b.address;
                                    }),
                        code->functions.end());
  std::sort(code->data.begin(), code->data.end());
  std::sort(code->thumb.begin(), code->thumb.end());
  try {
    for (ElfLine& l : read_lines(image.path)) {
      code->lines.push_back(Board::SourceLine{l.begin, l.end, std::move(l.file), l.line});
    }
  } catch (const ElfError&) {
    // The image was read at load time; a file gone since leaves no line table.
  }
  return code;
}

// The last entry of a sorted vector at or below `address`, or nullptr.
template <typename T, typename Key>
const T* at_or_below(const std::vector<T>& items, std::uint32_t address, Key key) {
  auto it = std::upper_bound(items.begin(), items.end(), address,
                             [&](std::uint32_t a, const T& item) { return a < key(item); });
  return it == items.begin() ? nullptr : &*std::prev(it);
}

}  // namespace

const ImageCode& Board::Impl::code_info() const {
  if (code == nullptr) {
    code = image != nullptr ? read_code(*image) : std::make_shared<ImageCode>();
  }
  return *code;
}

const std::vector<Board::Function>& Board::functions() const {
  return impl_->code_info().functions;
}

const Board::Function* Board::function_at(std::uint32_t address) const {
  const Function* f =
      at_or_below(functions(), address, [](const Function& x) { return x.address; });
  return f != nullptr && address - f->address < f->size ? f : nullptr;
}

const std::vector<Board::SourceLine>& Board::source_lines() const {
  return impl_->code_info().lines;
}

const Board::SourceLine* Board::source_line(std::uint32_t address) const {
  const SourceLine* l =
      at_or_below(source_lines(), address, [](const SourceLine& x) { return x.begin; });
  return l != nullptr && address < l->end ? l : nullptr;
}

std::vector<Board::Instruction> Board::instructions() const {
  const ImageCode& code = impl_->code_info();
  // Whether `address` lies in a literal pool: the latest mapping symbol at or below it is $d.
  const auto in_data = [&](std::uint32_t address) {
    const auto key = [](std::uint32_t a) { return a; };
    const std::uint32_t* d = at_or_below(code.data, address, key);
    const std::uint32_t* t = at_or_below(code.thumb, address, key);
    return d != nullptr && (t == nullptr || *t < *d);
  };
  std::vector<Instruction> out;
  for (const Function& f : code.functions) {
    std::uint32_t a = f.address;
    const std::uint32_t end = f.address + f.size;
    while (a + 2 <= end) {
      std::uint32_t hw = 0;
      if (!impl_->bus.peek(a, 2, hw)) {
        break;
      }
      if (in_data(a)) {
        a += 2;
        continue;
      }
      const auto hw1 = static_cast<std::uint16_t>(hw);
      std::uint32_t hw2 = 0;
      if (core::is_32bit(hw1) && !impl_->bus.peek(a + 2, 2, hw2)) {
        hw2 = 0;  // cut off by the end of memory: decoded with an empty second half
      }
      const core::Insn decoded = core::decode(hw1, static_cast<std::uint16_t>(hw2), a);
      Instruction insn{a, static_cast<std::uint8_t>(core::is_32bit(hw1) ? 4 : 2), false, false, 0};
      insn.call = decoded.op == core::Op::kBl || decoded.op == core::Op::kBlx;
      if (decoded.op >= core::Op::kBeq && decoded.op <= core::Op::kBle) {
        insn.conditional = true;
        insn.target = decoded.imm;
      }
      out.push_back(insn);
      a += insn.size;
    }
  }
  return out;
}

void Board::set_execution_observer(TraceObserver* observer) {
  impl_->cpu.set_execution_observer(observer);
}

// ---- for tests and benchmarks

std::span<const Board::RegisterBlock> Board::register_blocks() {
  static const RegisterBlock blocks[] = {
      {"CPUSS", chip::kCpussBase, chip::kBlockSize, "CPU subsystem: the vector table switch",
       &Cpuss::registers()},
      {"HSIOM", chip::kHsiomBase, chip::kBlockSize, "high-speed I/O matrix: pin routing",
       &Hsiom::registers()},
      {"CLK", chip::kClockDividersBase, chip::kBlockSize, "peripheral clock dividers",
       &ClockDividers::registers()},
      {"GPIO", chip::kGpioBase, chip::kBlockSize, "GPIO ports 0-4", &Gpio::registers()},
      {"SCB0", chip::kScb0Base, chip::kBlockSize, "serial communication block 0 in UART mode",
       &ScbUart::registers()},
      {"SRSS", chip::kSrssBase, chip::kBlockSize, "system resources: clock selection, IMO",
       &Srss::registers()},
      {"SysTick", kPpbBase + SystemControl::kSysTickBase, SysTick::kSize,
       "the Cortex-M0's system timer", &SysTick::registers()},
      {"NVIC", kPpbBase + SystemControl::kNvicBase, SystemControl::kNvicSize,
       "nested vectored interrupt controller", &SystemControl::nvic_registers()},
      {"SCB", kPpbBase + SystemControl::kScbBase, SystemControl::kScbSize,
       "the Cortex-M0's system control block", &SystemControl::scb_registers()},
  };
  return blocks;
}

Cpu& Board::cpu() { return impl_->cpu; }
const Cpu& Board::cpu() const { return impl_->cpu; }

Board::DisplayTiming Board::display_timing() const {
  const Hd44780::Timing t = impl_->lcd.timing();
  return DisplayTiming{t.e_rise,     t.e_fall,      t.control_changed, t.data_changed,
                       t.busy_until, t.ac_moves_at, t.low_nibble_next};
}

// ---- traces

void Board::set_pin_observer(PinObserver* observer) {
  impl_->observer = observer;
  impl_->listen_pins();
}

void Board::set_input_observer(InputObserver* observer) { impl_->inputs = observer; }

void Board::give(const BoardInput& input) {
  using Kind = BoardInput::Kind;
  impl_->giving = true;
  std::string why;
  switch (input.kind) {
    case Kind::kEncoderStep:
      encoder_step(input.index, static_cast<int>(static_cast<std::int64_t>(input.value)));
      break;
    case Kind::kEncoderBounce:
      encoder_bounce(input.index, input.value, input.seed);
      break;
    case Kind::kEncoderStuck:
      encoder_stuck(input.index, static_cast<int>(input.address), input.stuck);
      break;
    case Kind::kDisplayFault:
      display_fault(static_cast<DisplayFault>(input.value));
      break;
    case Kind::kSerialBitRate:
      serial_bit_rate(input.rate);
      break;
    case Kind::kSerialFraming:
      serial_framing(input.framing);
      break;
    case Kind::kSerialSend:
      serial_send(input.bytes);
      break;
    case Kind::kSerialError:
      serial_send_error();
      break;
    case Kind::kSerialBreak:
      serial_send_break(input.value);
      break;
    case Kind::kWriteMemory:
      impl_->bus.poke(input.address, input.size, static_cast<std::uint32_t>(input.value));
      break;
    case Kind::kDebugWrite:
      debug_write_untold(input.address, static_cast<std::uint32_t>(input.value), input.size, why);
      break;
    case Kind::kRegister:
      set_reg(static_cast<unsigned>(input.index), static_cast<std::uint32_t>(input.value));
      break;
    case Kind::kXpsr:
      set_xpsr(static_cast<std::uint32_t>(input.value));
      break;
  }
  impl_->giving = false;
}

void Board::set_trace_observer(TraceObserver* observer) { impl_->cpu.set_observer(observer); }

bool Board::pin_level(Pin pin) const {
  const PinAt& at = kPinAt[static_cast<std::size_t>(pin)];
  return impl_->gpio.level(at.port, at.pin);
}

}  // namespace sim
