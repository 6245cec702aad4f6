// The chip configuration: clocks, pins and the serial clock, applied once by the start-up code.

#include "cyfitter_cfg.hpp"

#include "core_cm0.hpp"

namespace {

void Modify(uint32 reg, uint32 mask, uint32 value) {
  CY_SET_REG32(reg, (CY_GET_REG32(reg) & ~mask) | value);
}

// The drive-mode bits of the pins in `pins` (bit i = pin i).
constexpr uint32 PcMask(uint32 pins) {
  uint32 mask = 0u;
  for (uint32 pin = 0u; pin < 8u; ++pin) {
    if ((pins & (1u << pin)) != 0u) {
      mask |= gpio_pc::Field(pin, gpio_pc::kPinMask);
    }
  }
  return mask;
}

using namespace fitter;

// Display bus: every line a strong output, all low (E idle low, R/W low = write).
constexpr uint32 kLcdPins =
    (0xFu << kLcdDb4Pin) | (1u << kLcdEPin) | (1u << kLcdRsPin) | (1u << kLcdRwPin);
constexpr uint32 kLcdPcMask = PcMask(kLcdPins);
constexpr uint32 kLcdDrInit = 0u;
constexpr uint32 kLcdPcInit =
    gpio_pc::Field(kLcdDb4Pin + 0u, gpio_pc::kStrong) |
    gpio_pc::Field(kLcdDb4Pin + 1u, gpio_pc::kStrong) |
    gpio_pc::Field(kLcdDb4Pin + 2u, gpio_pc::kStrong) |
    gpio_pc::Field(kLcdDb4Pin + 3u, gpio_pc::kStrong) | gpio_pc::Field(kLcdEPin, gpio_pc::kStrong) |
    gpio_pc::Field(kLcdRsPin, gpio_pc::kStrong) | gpio_pc::Field(kLcdRwPin, gpio_pc::kStrong);

// Encoders: select lines strong and low (all three selected until the first scan); A and B
// resistive pull-ups, which need their output data at 1.
constexpr uint32 kEncPins = kEncSelMask | (1u << kEncAPin) | (1u << kEncBPin);
constexpr uint32 kEncPcMask = PcMask(kEncPins);
constexpr uint32 kEncDrInit = (1u << kEncAPin) | (1u << kEncBPin);
constexpr uint32 kEncPcInit = gpio_pc::Field(kEncSel0Pin + 0u, gpio_pc::kStrong) |
                              gpio_pc::Field(kEncSel0Pin + 1u, gpio_pc::kStrong) |
                              gpio_pc::Field(kEncSel0Pin + 2u, gpio_pc::kStrong) |
                              gpio_pc::Field(kEncAPin, gpio_pc::kResPullUp) |
                              gpio_pc::Field(kEncBPin, gpio_pc::kResPullUp);

// Serial: RX a digital input, TX strong and high while idle; both routed to SCB0.
constexpr uint32 kUartPins = (1u << kUartRxPin) | (1u << kUartTxPin);
constexpr uint32 kUartPcMask = PcMask(kUartPins);
constexpr uint32 kUartDrInit = 1u << kUartTxPin;
constexpr uint32 kUartPcInit =
    gpio_pc::Field(kUartRxPin, gpio_pc::kDigitalHiZ) | gpio_pc::Field(kUartTxPin, gpio_pc::kStrong);
constexpr uint32 kUartHsiomMask =
    hsiom::Field(kUartRxPin, hsiom::kPinMask) | hsiom::Field(kUartTxPin, hsiom::kPinMask);
constexpr uint32 kUartHsiomInit =
    hsiom::Field(kUartRxPin, hsiom::kAct1) | hsiom::Field(kUartTxPin, hsiom::kAct1);

// Output data first, then the drive mode, so that no pin ever drives a level it should not.
void ConfigurePort(uint32 dr, uint32 pc, uint32 pins, uint32 pcMask, uint32 drValue,
                   uint32 pcValue) {
  Modify(dr, pins, drValue);
  Modify(pc, pcMask, pcValue);
}

}  // namespace

extern "C" void cyfitter_cfg(void) {
  __disable_irq();

  // System clock: IMO trimmed to 24 MHz, HFCLK taken directly from it, SYSCLK = HFCLK. No flash
  // wait state is needed at 24 MHz, and this family has no flash controller register for it.
  Modify(CYREG_SRSS_CLK_IMO_TRIM2, srss_imo_trim2::kFreqMask, srss_imo_trim2::kFreq24MHz);
  Modify(CYREG_SRSS_CLK_SELECT,
         srss_clk_select::kDirectSelMask | srss_clk_select::kHfclkSelMask |
             srss_clk_select::kHalfEn | srss_clk_select::kSysclkDivMask,
         0u);

  ConfigurePort(kLcdDr, kLcdPc, kLcdPins, kLcdPcMask, kLcdDrInit, kLcdPcInit);
  ConfigurePort(kEncDr, kEncPc, kEncPins, kEncPcMask, kEncDrInit, kEncPcInit);
  ConfigurePort(kUartDr, kUartPc, kUartPins, kUartPcMask, kUartDrInit, kUartPcInit);
  Modify(kUartHsiom, kUartHsiomMask, kUartHsiomInit);

  // SCB0 clock: divider A0 at ratio 17, enabled, then connected to SCB0.
  CY_SET_REG32(CYREG_PERI_CLK_DIVIDER_A00, peri_clk::kEnable | (kScb0ClockRatio - 1u));
  CY_SET_REG32(CYREG_PERI_CLK_SELECT2, peri_clk::kSelectDividerA | 0u);
}
