// Application: start-up order and screens, the encoder rows, the redraw rule of the main loop,
// and main() itself.

#include <algorithm>
#include <string>
#include <vector>

#include "Generated_Source/PSoC4/CyLib.hpp"
#include "Generated_Source/PSoC4/core_cm0.hpp"
#include "firmware_test.hpp"

namespace {

using firmware_test::FirmwareTest;

// Runs start-up, single loop passes and the entry function against fake hardware, then compares
// the recorded calls, the four screen rows and the module variables with fixed expectations. The
// fixture resets everything before a test, so the tests start with main_start_up or, in the last
// one, trivane_main. Time stands still until elapse_ms is called, which lets a test decide which
// pass finds the scan timer due. A call hook reads or changes the fake state in the middle of a
// run, where the end state would show too little.
const std::string kTitle = "Trivane Dial Monitor";
const std::string kBlank(20, ' ');

// Screen rows are compared at their full width of 20, so short text needs its trailing blanks.
// Longer text would be cut to 20.
std::string padded(std::string text) {
  text.resize(20, ' ');
  return text;
}

std::string print(const std::string &text) { return "LCD_Char_PrintString(\"" + text + "\")"; }

// Positions matter here: the order test uses entries 1, 2 and 10 (serial start, receive binding,
// interrupt enable), so a call added above them shifts those numbers. The encoder rows are printed
// after the enable, with interrupts on.
const std::vector<std::string> kStartUpCalls = {
    "LCD_Char_Start",
    "UART_SCB_Start",
    "isrRX_StartEx",
    print(kTitle),
    "LCD_Char_Position(1,0)",
    print("030615"),
    "CyDelay(3000)",
    "LCD_Char_WriteControl(1)",
    print(kTitle),
    "CyIntSetSysVector(15)",
    "__enable_irq",
    "LCD_Char_Position(1,0)",
    print("enc:0 v:32768 c:0   "),
    "LCD_Char_Position(2,0)",
    print("enc:1 v:32768 c:0   "),
    "LCD_Char_Position(3,0)",
    print("enc:2 v:32768 c:0   "),
};

class Application : public FirmwareTest {
 protected:
  // Bytes sent to the display so far, characters and control bytes.
  static int display_bytes() { return fake::lcd::data_bytes() + fake::lcd::control_bytes(); }

  // One millisecond passes, then one pass of the main loop runs.
  static void tick_and_pass() {
    // Time moves first, so the scan timer with its period of 1 is due when the pass polls it. The
    // other way round, the scan would lag one call behind.
    fake::core::elapse_ms(1);
    main_loop_pass();
  }
};

TEST_F(Application, StartUpRunsItsStepsInOrderWithInterruptsMaskedUntilTheRowsAreDrawn) {
  struct State {
    bool irq;
    uint32 slot0;
    uint32 scan_timer;
    uint8 init;
  };
  // One entry per recorded call with the module state at that moment, since the end state alone
  // cannot prove an order.
  std::vector<std::pair<std::string, State>> seen;
  fake::set_call_hook([&](const std::string &call) {
    seen.push_back(
        {call,
         {fake::core::interrupts_enabled(), Tempix_TimerStatus[0], encScanTimer, Tempix_initVar}});
  });

  main_start_up();

  EXPECT_EQ(fake::calls(), kStartUpCalls);
  ASSERT_EQ(seen.size(), kStartUpCalls.size());
  for (std::size_t i = 0; i < seen.size(); i++) {
    // Entry 10 is the enable itself and already reads as on, because the fake changes the state
    // before it runs the hook.
    EXPECT_EQ(seen[i].second.irq, i >= 10) << seen[i].first;
  }
  // encoder_init runs between the serial start and the binding, before the pool starts.
  EXPECT_EQ(seen[1].second.slot0, 0u);
  // The top bit marks a slot in use. It is claimed here while the pool is not yet started, as init
  // is still 0.
  EXPECT_EQ(seen[2].second.slot0, 0x80000000u);
  EXPECT_EQ(seen[2].second.scan_timer, 1u);
  EXPECT_EQ(seen[2].second.init, 0u);
  // The pool is started and the scan timer taken again before interrupts come on.
  EXPECT_EQ(seen[10].second.init, 1u);
  // The first start of the pool sets each slot's status to 0, so this bit must come from a second
  // claim. Without that claim encScanTimer would name a free slot, which never reports due, and no
  // encoder would be scanned.
  EXPECT_EQ(seen[10].second.slot0, 0x80000000u);
  EXPECT_EQ(encScanTimer, 1u);
  EXPECT_EQ(Tempix_TimerPeriod[0], 1u);
  EXPECT_EQ(SysTick_HostBlock.CTRL, 7u);
  // A Cortex-M vector table holds 16 system entries before the device interrupts, so this is
  // device interrupt 10.
  EXPECT_EQ(CyRamVectors[16 + 10], &InterruptRX);
  // 3 is one past the last encoder and means none is current, so passes before the first scan have
  // no row to redraw.
  EXPECT_EQ(encoderIdx, 3u);
}

TEST_F(Application, TheStartUpScreenShowsTitleAndVersionForThreeSecondsThenTheTitleAlone) {
  std::vector<std::string> during_pause;
  std::vector<std::string> after_clear;
  // Starts as true so that the check fails if the hook never sees the delay.
  bool irq_during_pause = true;
  fake::set_call_hook([&](const std::string &call) {
    if (call == "CyDelay(3000)") {
      during_pause = fake::lcd::screen();
      irq_during_pause = fake::core::interrupts_enabled();
    } else if (call == "CyIntSetSysVector(15)") {
      // Binding vector 15 is the next recorded call after the title is printed again, so the
      // screen has the title but no encoder row yet.
      after_clear = fake::lcd::screen();
    }
  });

  main_start_up();

  EXPECT_EQ(fake::cylib::delays(), std::vector<uint32>{3000u});
  EXPECT_FALSE(irq_during_pause);
  EXPECT_EQ(during_pause, (std::vector<std::string>{kTitle, padded("030615"), kBlank, kBlank}));
  EXPECT_EQ(after_clear, (std::vector<std::string>{kTitle, kBlank, kBlank, kBlank}));
  EXPECT_TRUE(fake::lcd::display_on());
}

TEST_F(Application, AfterStartUpTheRowsShowTheThreeStartCounts) {
  main_start_up();
  EXPECT_EQ(fake::lcd::screen(),
            (std::vector<std::string>{kTitle, "enc:0 v:32768 c:0   ", "enc:1 v:32768 c:0   ",
                                      "enc:2 v:32768 c:0   "}));
}

TEST_F(Application, ARowIsTwentyCharactersForEveryCountAndLosesBlanksBeforeDigits) {
  struct Case {
    uint8 encoder;
    uint16 count;
    const char *row;
  };
  // The second number is count minus 32768. The fixed parts and the five-place count take 14
  // characters, leaving 6. Up to four characters keep both blanks; five (-1000) drop the blank
  // before "c:"; six (-10000) drop the one before "v:" as well.
  const std::vector<Case> cases = {
      {1, 32768, "enc:1 v:32768 c:0   "}, {1, 32769, "enc:1 v:32769 c:1   "},
      {1, 32767, "enc:1 v:32767 c:-1  "}, {1, 31769, "enc:1 v:31769 c:-999"},
      {1, 42767, "enc:1 v:42767 c:9999"}, {1, 31768, "enc:1 v:31768c:-1000"},
      {1, 42768, "enc:1 v:42768c:10000"}, {1, 22769, "enc:1 v:22769c:-9999"},
      {1, 65535, "enc:1 v:65535c:32767"}, {1, 22768, "enc:1v:22768c:-10000"},
      {1, 100, "enc:1v:  100c:-32668"},   {1, 0, "enc:1v:    0c:-32768"},
      {0, 0, "enc:0v:    0c:-32768"},     {2, 65535, "enc:2 v:65535c:32767"},
      {0, 9, "enc:0v:    9c:-32759"},
  };
  for (const auto &c : cases) {
    firmware_test::reset_modules();
    main_start_up();
    const auto before = fake::lcd::screen();
    // Set directly, with no scan in between, so counts far from the start value can be drawn at
    // once.
    encoders[c.encoder].counterValue = c.count;
    encoderIdx = c.encoder;

    lcd_update();

    auto expected = before;
    // Row 0 belongs to the title, so encoder n is drawn on row n + 1.
    expected[c.encoder + 1u] = c.row;
    EXPECT_EQ(fake::lcd::screen(), expected) << "count " << c.count;
    EXPECT_EQ(encoders[c.encoder].lastCounterValue, 0u) << "a redraw leaves it alone";
  }
}

TEST_F(Application, BeforeTheFirstDueScanAPassChecksNoEntryAndWritesNothing) {
  main_start_up();
  const int bytes = display_bytes();
  // No time passes, so the scan timer is not due in these passes.
  for (int i = 0; i < 5; i++) {
    main_loop_pass();
  }
  EXPECT_EQ(encoderIdx, 3u);
  EXPECT_EQ(display_bytes(), bytes);
}

TEST_F(Application, ACountedStepRedrawsItsRowOnEveryPassUntilTheNextDueScan) {
  main_start_up();
  const auto start_screen = fake::lcd::screen();
  fake::pins::set_phase(1, 1);
  tick_and_pass();  // encoder 0
  tick_and_pass();  // encoder 1 reaches phase 1: accepted, not counted in mode 2
  tick_and_pass();  // encoder 2
  tick_and_pass();  // encoder 0
  EXPECT_EQ(fake::lcd::screen(), start_screen);
  fake::pins::set_phase(1, 2);
  int bytes = display_bytes();

  tick_and_pass();  // encoder 1 reaches phase 2: counts -1
  EXPECT_EQ(encoderIdx, 1u);
  auto expected = start_screen;
  expected[2] = "enc:1 v:32767 c:-1  ";
  EXPECT_EQ(fake::lcd::screen(), expected);
  // The first round measures the scanning pass above, the next two measure passes without a tick.
  // Encoder 1 stays current in those, so its row is written again each time.
  for (int pass = 0; pass < 3; pass++) {
    EXPECT_EQ(display_bytes() - bytes, 21) << "cursor move and 20 characters, pass " << pass;
    bytes = display_bytes();
    main_loop_pass();
  }

  tick_and_pass();  // encoder 2: nothing moved
  // Encoder 2 is current now and has not moved, which ends the redrawing; the row of encoder 1
  // keeps its text.
  bytes = display_bytes();
  for (int pass = 0; pass < 5; pass++) {
    main_loop_pass();
  }
  EXPECT_EQ(display_bytes(), bytes);
  EXPECT_EQ(fake::lcd::screen(), expected);
}

TEST_F(Application, WithNothingTurnedTheLoopNeverWritesTheDisplay) {
  main_start_up();
  const int bytes = display_bytes();
  for (int i = 0; i < 30; i++) {
    tick_and_pass();
    main_loop_pass();
  }
  EXPECT_EQ(display_bytes(), bytes);
  // Two passes run per tick but only the first scans, as its poll moves the due point on: 30
  // selects in 60 passes.
  EXPECT_EQ(fake::pins::select_writes().size(), 30u);
}

TEST_F(Application, MissedTicksAreScannedOnePerPassOnTheFollowingPasses) {
  main_start_up();
  fake::core::elapse_ms(5);  // one long pass
  for (int i = 0; i < 8; i++) {
    main_loop_pass();
  }
  // Passes 1 to 5 each use up one missed tick; 6 to 8 find the timer not due. A select value has
  // one bit cleared, bit 0, 1 or 2 for the encoder of that number, and the order wraps after
  // encoder 2.
  EXPECT_EQ(fake::pins::select_writes(), (std::vector<uint8>{0xFE, 0xFD, 0xFB, 0xFE, 0xFD}));
}

TEST_F(Application, CharactersSentDuringTheStartUpScreenAreTakenOnceInterruptsAreOn) {
  // -1 tells a hook that never ran from one that ran and found the handler masked (0).
  int entries_during_pause = -1;
  fake::set_call_hook([&](const std::string &call) {
    if (call == "CyDelay(3000)") {
      fake::uart::receive_text("HI\r");
      entries_during_pause = fake::core::service_rx();
    }
  });
  main_start_up();
  fake::set_call_hook(nullptr);
  EXPECT_EQ(entries_during_pause, 0);
  EXPECT_EQ(fake::uart::fifo_size(), 3u);

  EXPECT_EQ(fake::core::service_rx(), 3);
  main_loop_pass();
  EXPECT_EQ(fake::lcd::screen(), (std::vector<std::string>{padded("HI"), kBlank, kBlank, kBlank}));
}

TEST_F(Application, MainStartsUpAndThenLoopsScanningOneEncoderPerDueTick) {
  // The loop in main has no end of its own, so the hook throws this type to unwind out of it.
  struct EndOfRun {};
  bool running = false;
  int encoder2_scans = 0;
  fake::set_call_hook([&](const std::string &call) {
    if (call == "__enable_irq") {
      running = true;
      // Makes the scan timer due for the very first pass.
      fake::core::elapse_ms(1);
    } else if (running && call == "ENCB_Read") {
      fake::core::elapse_ms(1);  // a scan is made to last a tick, so every pass scans
    } else if (call == "ENCC_Write(0xFB)") {
      encoder2_scans++;
      fake::pins::set_phase(2, encoder2_scans);  // phase 1, then 2: one counted step
    }
    // The seventh select opens the third round. By then encoder 2 has been scanned twice and its
    // row redrawn in the sixth pass.
    if (fake::pins::select_writes().size() == 7) {
      throw EndOfRun{};
    }
  });

  EXPECT_THROW(trivane_main(), EndOfRun);

  const auto &calls = fake::calls();
  ASSERT_GE(calls.size(), kStartUpCalls.size());
  // Only the front part is compared, because the log goes on with the calls of the loop.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + kStartUpCalls.size()),
            kStartUpCalls);
  EXPECT_EQ(fake::pins::select_writes(),
            (std::vector<uint8>{0xFE, 0xFD, 0xFB, 0xFE, 0xFD, 0xFB, 0xFE}));
  EXPECT_EQ(fake::lcd::screen(),
            (std::vector<std::string>{kTitle, "enc:0 v:32768 c:0   ", "enc:1 v:32768 c:0   ",
                                      "enc:2 v:32767 c:-1  "}));
}

}  // namespace
