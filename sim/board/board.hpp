#pragma once
// The whole virtual board: the Cortex-M0 core, the chip's peripherals, and the display, knobs and
// serial peer wired to its pins as the real board is wired. Front ends (scenario runner, terminal
// view, gdb stub, trace writer, the live program) use only this interface, the debugging part
// included; they see neither the core nor the image loader, and the board knows none of them.
//
// A Board is a value: copying it takes a snapshot of everything (memories, registers, pending
// events, pin levels, display contents), and assigning a copy back restores it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/input.hpp"
#include "bus/device.hpp"
#include "bus/registers.hpp"
#include "devices/serial_framing.hpp"
#include "time/observer.hpp"
#include "time/scheduler.hpp"

namespace sim {

class Cpu;

// A firmware image that cannot be loaded; the message names the file and the reason.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Named pins of the board, for traces.
enum class Pin : std::uint8_t {
  kLcdDb4,
  kLcdDb5,
  kLcdDb6,
  kLcdDb7,
  kLcdE,
  kLcdRs,
  kLcdRw,
  kSel0,
  kSel1,
  kSel2,
  kEncA,
  kEncB,
  kRx,
  kTx,
  kCount
};
const char* pin_name(Pin pin);

// Told of every change of a pin's level, in virtual time.
class PinObserver {
 public:
  virtual void pin_changed(Pin pin, bool level, Cycles at) = 0;

 protected:
  ~PinObserver() = default;
};

class Board {
 public:
  // Loads the image, powers the board on and resets the core. Throws LoadError.
  explicit Board(const std::string& elf_path);
  Board(const Board& other);
  Board& operator=(const Board& other);
  ~Board();

  // ---- time and running
  enum class Stop { kTime, kFault, kMisuse, kBreakpoint, kWatchpoint };
  Cycles now() const;
  // Runs until virtual time `until` or until something stops the run.
  Stop run_until(Cycles until);
  Stop run_for(Cycles cycles) { return run_until(now() + cycles); }
  // The same, but it also ends (kTime, before `until`) after the instruction that changed what
  // the display shows (display_version()).
  Stop run_until_display_change(Cycles until);
  // Skipping of what the firmware waits on (idle loop passes, delay loops), exact to the cycle,
  // and with it the serial receiver taking each frame in one event: on by default; off runs
  // every instruction and samples every bit. A setting of this board: kept when a snapshot is
  // assigned back.
  void set_skipping(bool on);
  bool skipping() const;

  // ---- faults and findings
  // A firmware fault (HardFault, lockup, unmapped access): what happened and where.
  struct Fault {
    std::uint32_t pc;
    std::string what;
    std::string symbol = {};  // the function and offset holding pc ("" where none does)
    // r0-r12, sp, lr, pc (the faulting instruction) and xPSR where the core faulted, before the
    // HardFault entry stacked them; none where the core had no context (at its reset).
    using Registers = std::array<std::uint32_t, 17>;
    std::optional<Registers> registers = {};
  };
  std::optional<Fault> fault() const;
  // The function and offset holding a code address, "encoder_update+0x1c" ("" where none does).
  std::string symbol_of(std::uint32_t address) const;
  // "0x000012a4 (encoder_update+0x1c)", or the address alone where no function holds it.
  std::string describe_address(std::uint32_t address) const;
  // The fault's registers, four a line, each line starting with `indent`; "" without them.
  static std::string format_registers(const Fault& fault, const std::string& indent);
  Diagnostics& diagnostics();
  const Diagnostics& diagnostics() const;
  // Reports now what a model still holds open (a receive overflow still going on), and the
  // totals of the receive overflows when there were any (once for each new total); front ends
  // call it where a run ends.
  void flush_reports();

  // ---- display, as a person sees it
  // Row r (0 to 3): 20 character codes as the controller shows them; all blanks while off.
  std::string row(int r) const;
  std::array<std::string, 4> screen() const;
  bool display_on() const;
  // The eight user glyphs (CGRAM), 8 rows of 5 bits each.
  std::array<std::array<std::uint8_t, 8>, 8> glyphs() const;
  // Bumped each time anything visible on the display changes.
  std::uint64_t display_version() const;
  // When the row texts last changed: the virtual time at which the display reached screen().
  Cycles screen_changed_at() const;
  // The virtual time of the latest such change (power-on before the first).
  Cycles display_changed_at() const;
  // From when on the display controller has taken no write and finished executing the last
  // one; may lie ahead of now while it is busy.
  Cycles display_quiet_since() const;

  // Injected faults of the display module: stuck busy (BF = 1 to every busy-flag read, nothing
  // taken) or dead (E does not reach it: nothing latched, DB4-DB7 never driven); kNone ends it.
  enum class DisplayFault { kNone, kStuckBusy, kDead };
  void display_fault(DisplayFault fault);
  DisplayFault display_fault() const;
  // The display module's corner: typical (270 kHz, a supply that reaches 4.5 V) or slow (its
  // slowest oscillator, 190 kHz, and a supply that rises only to 2.7 V, so the initialisation
  // wants 40 ms); see devices/hd44780.hpp. Part of the board's state, as a fault is.
  enum class DisplayCorner { kTypical, kSlow };
  void display_corner(DisplayCorner corner);
  DisplayCorner display_corner() const;

  // ---- knobs (0 to 2)
  // Moves knob `enc` by one phase step at once: +1 clockwise, -1 counter-clockwise.
  void encoder_step(int enc, int dir);
  int encoder_phase(int enc) const;
  // Net phase steps knob `enc` was turned since power-on, clockwise positive; part of the board's
  // state, so a snapshot restored shows where the shaft stood then.
  std::int64_t encoder_turned(int enc) const;
  // Phase steps per detent: 4 on knob 0, 2 on knobs 1 and 2.
  static int encoder_steps_per_detent(int enc);
  // Contact bounce of up to `max` for each later phase change; 0 ends it.
  void encoder_bounce(int enc, Cycles max, std::uint64_t seed);
  // The bounce set on knob `enc` (0: none).
  Cycles encoder_bounce_max(int enc) const;
  // An injected fault: contact 0 (A) or 1 (B) of knob `enc` held closed (`low`: it pulls the
  // input low whenever the knob is selected) or open; nullopt frees it.
  void encoder_stuck(int enc, int contact, std::optional<bool> low);
  // How contact `contact` of knob `enc` is held: closed (true), open (false) or free (nullopt).
  std::optional<bool> encoder_stuck_state(int enc, int contact) const;

  // ---- serial peer on the RX line (8N1 unless serial_framing() changes it)
  // The rate the peer sends at until serial_bit_rate() changes it: the firmware's.
  static constexpr double kSerialBitRate = 115200;
  void serial_bit_rate(double bit_rate);
  // Framing of what is sent from now on (data bits, parity, stop bits); throws
  // std::invalid_argument unless it is valid().
  void serial_framing(const SerialFraming& framing);
  // Queues bytes back to back after what is already queued; answers the time at which the last
  // stop bit has been on the line for a full bit.
  Cycles serial_send(const std::vector<std::uint8_t>& bytes);
  // One character whose start bit is a glitch shorter than half a bit, so the receiver flags a
  // framing error; then a frame of idle line. Answers the end time.
  Cycles serial_send_error();
  // Holds the line low for `duration`; answers the end time.
  Cycles serial_send_break(Cycles duration);
  // When the line has sent everything queued (at or before now once it is idle); what is sent
  // next starts then, or now when that has passed.
  Cycles serial_idle_at() const;
  // Receive FIFO overflows of SCB0 so far (each is also a note) and the characters they lost.
  struct SerialOverflows {
    std::uint64_t count = 0;
    std::uint64_t characters = 0;
  };
  SerialOverflows serial_overflows() const;
  // Frames SCB0 received in one event (with skipping), and frames it began so but finished bit
  // by bit because the firmware changed its configuration or clock during them.
  struct SerialFrames {
    std::uint64_t whole = 0;
    std::uint64_t fallen_back = 0;
  };
  SerialFrames serial_frames() const;

  // ---- firmware memory and symbols
  // A symbol of the image by name: its address (functions without the Thumb bit), and with
  // lookup_symbol its size in bytes too (0 where the image does not say).
  std::optional<std::uint32_t> symbol(const std::string& name) const;
  struct Symbol {
    std::uint32_t address;
    std::uint32_t size;
  };
  std::optional<Symbol> lookup_symbol(const std::string& name) const;
  // The code in which the firmware's main loop waits between ticks (its loop and the functions
  // an idle pass calls), as [begin, end) ranges of the image's functions; for load figures.
  struct CodeRange {
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::vector<CodeRange> idle_code() const;
  // A variable by name, with array elements and struct fields: `encoders[1].counterValue`.
  struct Variable {
    std::uint32_t address;
    unsigned size;  // 1, 2 or 4 bytes
    bool is_signed;
    std::string type;  // e.g. "uint16"; "" when the image has no debug info
  };
  // Throws std::invalid_argument with the reason when there is no such value.
  Variable variable(const std::string& expression) const;
  std::uint32_t read_memory(std::uint32_t address, unsigned size) const;
  void write_memory(std::uint32_t address, std::uint32_t value, unsigned size);

  // ---- the core, for debuggers
  // Registers 0-12, 13 (the active SP), 14 (LR), 15 (the PC of the next instruction); writes to
  // SP clear bits 1:0 and writes to PC bit 0, as the core does.
  static constexpr unsigned kPc = 15;
  std::uint32_t reg(unsigned n) const;
  void set_reg(unsigned n, std::uint32_t value);
  // N Z C V in bits 31:28, T in bit 24, the exception number in bits 5:0; set_xpsr takes the
  // flags and T.
  std::uint32_t xpsr() const;
  void set_xpsr(std::uint32_t value);
  // Whether the core runs an exception handler (the exception number is not 0).
  bool in_handler() const;
  // Where the core takes its vectors from (flash, or SRAM after the chip's switch).
  std::uint32_t vector_base() const;
  // A locked-up core (a fault inside HardFault) stays stopped until a reset.
  bool locked_up() const;
  // Runs one instruction (or one exception entry, or, asleep, moves time to the next event),
  // stepping over a breakpoint at the PC: kTime when it ended normally, kBreakpoint when the
  // next instruction is a breakpoint, kWatchpoint, or kFault (fault() says what).
  Stop step();
  // Breakpoints stop a run before the instruction at `address` (bit 0 clear); watchpoints stop
  // it after an access that touches [address, address + length). Each is kept once.
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  enum class Watch { kRead, kWrite, kAccess };
  void add_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, Watch kind);
  // The data address of the access that stopped the last run with kWatchpoint.
  std::uint32_t watch_hit() const;

  // ---- stack high-water mark
  // At power-on the board fills the RAM between the end of the image's static data (its symbol
  // `__bss_end`) and the initial stack pointer (vector table word 0) with kStackFill, as a debug
  // probe does to measure stack use; the deepest use is where the fill was first overwritten. An
  // image without that symbol gets no fill, and reports no use.
  static constexpr std::uint32_t kStackFill = 0xA5A5'A5A5;
  struct StackUse {
    std::uint32_t top = 0;      // initial stack pointer (vector table word 0)
    std::uint32_t bottom = 0;   // lowest address filled
    std::uint32_t deepest = 0;  // bytes below top written at some time (whole words)
  };
  StackUse stack_use() const;

  // ---- debugger access, as through the chip's debug port
  // Reads the aligned word at `address`: memories, and every register whose read has no side
  // effect, the core's own included. False, with the reason in `why`, for a register whose read
  // would change the chip (a FIFO pop), one the chip does not have, and unmapped addresses.
  bool debug_read(std::uint32_t address, std::uint32_t& value, std::string& why);
  // Writes `size` bytes (1, 2 or 4, aligned) at `address` with a firmware write's effects, and
  // into flash too (loading). False, with the reason in `why`, where that cannot be.
  bool debug_write(std::uint32_t address, std::uint32_t value, unsigned size, std::string& why);
  // Whether [address, address + length) lies in one memory (flash or SRAM), or in one memory or
  // register block.
  bool in_memory(std::uint32_t address, std::uint32_t length) const;
  bool mapped(std::uint32_t address, std::uint32_t length) const;
  // The chip's reset: every model back to `power_on` (a snapshot of this board at power-on),
  // except flash, which is non-volatile and keeps what it holds; the core then starts from the
  // vector table that flash holds.
  void reset_to(const Board& power_on);

  // ---- the image's code and source, for profiles and coverage
  struct Function {
    std::string name;
    std::uint32_t address;  // first instruction
    std::uint32_t size;     // bytes, literal pools included
  };
  // The functions of the image (symbols with a size), by address.
  const std::vector<Function>& functions() const;
  // The function whose extent holds `address`, or nullptr.
  const Function* function_at(std::uint32_t address) const;
  struct SourceLine {
    std::uint32_t begin;  // code addresses [begin, end) come from `line` of `file`
    std::uint32_t end;
    std::string file;
    unsigned line;
  };
  // The image's line table by address; empty when it has no debug info.
  const std::vector<SourceLine>& source_lines() const;
  // The line holding `address`, or nullptr.
  const SourceLine* source_line(std::uint32_t address) const;
  struct Instruction {
    std::uint32_t address;
    std::uint8_t size;     // 2 or 4 bytes
    bool conditional;      // B<cond>: goes on at `target` or at the next instruction
    bool call;             // BL or BLX: LR takes the address after it
    std::uint32_t target;  // of a conditional branch
  };
  // Every instruction of every function, by address, read from flash (literal pools, which the
  // image's mapping symbols mark as data, left out).
  std::vector<Instruction> instructions() const;

  // Tells `observer` (nullptr: none) of every instruction, exception entry and return and sleep
  // of the core (see time/observer.hpp); while one is attached the core runs instruction by
  // instruction and skips nothing. Not copied with the board; kept when a snapshot is assigned
  // back.
  void set_execution_observer(TraceObserver* observer);
  // The core's exception number of the SysTick and of interrupt line `n`.
  static constexpr unsigned kSysTickException = 15;
  static constexpr unsigned interrupt_exception(unsigned line) { return 16 + line; }
  // The NVIC line of SCB0 (the serial port).
  static constexpr unsigned kSerialIrq = 10;

  // ---- the register blocks, as the board places them (for register descriptions)
  struct RegisterBlock {
    const char* name;  // the instance as the chip's manual names it: "SCB0"
    std::uint32_t base;
    std::uint32_t size;  // bytes of its window
    const char* description;
    const RegisterTable* registers;  // offsets from base
  };
  // Every window of the chip whose model has registers, by address, with its register table
  // (windows the board does not model, as SCB1 and the boot ROM, are left out).
  static std::span<const RegisterBlock> register_blocks();

  // ---- for tests and benchmarks that look inside the core (front ends use the facade above;
  // they cannot include core/, which tests/architecture checks)
  Cpu& cpu();
  const Cpu& cpu() const;
  // What the display controller's timing checks and busy flag go by: the times of its last E
  // rise and fall, RS or R/W change and data change (kNever before the first), the end of its
  // busy time and of its address counter's lag, and whether the low nibble comes next.
  struct DisplayTiming {
    Cycles e_rise = 0;
    Cycles e_fall = 0;
    Cycles control_changed = 0;
    Cycles data_changed = 0;
    Cycles busy_until = 0;
    Cycles ac_moves_at = 0;
    bool low_nibble_next = false;
    bool operator==(const DisplayTiming&) const = default;
  };
  DisplayTiming display_timing() const;

  // ---- for traces
  // Not copied with the board; kept when a snapshot is assigned back, which does not report the
  // levels it changes.
  void set_pin_observer(PinObserver* observer);
  // Tells `observer` (nullptr: none) of the firmware's register accesses and exception entries
  // (see time/observer.hpp), at full speed. Like the pin observer: not copied, kept when a
  // snapshot is assigned back.
  void set_trace_observer(TraceObserver* observer);
  bool pin_level(Pin pin) const;

  // ---- for the history
  // Tells `observer` (nullptr: none) of every input the methods above give the board (knobs,
  // injected faults, serial peer, memory and register writes) and of every reset_to(). Like
  // the pin observer: not copied, kept when a snapshot is assigned back.
  void set_input_observer(InputObserver* observer);
  // Gives a logged input again, at now(), without telling the observer.
  void give(const BoardInput& input);

 private:
  bool debug_write_untold(std::uint32_t address, std::uint32_t value, unsigned size,
                          std::string& why);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
