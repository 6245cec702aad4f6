// Serial line receiver: line assembly in the receive handler, the hand-off to the main loop, and
// characters that arrive while a line waits.

#include <algorithm>
#include <string>
#include <vector>

#include "Generated_Source/PSoC4/UART_SCB.hpp"
#include "firmware_test.hpp"

namespace {

using firmware_test::FirmwareTest;
using firmware_test::line_buffer;

// Feeds characters into the fake receiver, lets service_rx run the receive handler, and checks the
// line buffer, the recorded calls and the screen after a loop pass. The handler fills uartString
// and uartStrCount until a line ends; from then on the buffer belongs to the main loop, and later
// characters stay in the FIFO. A loop pass shows the line, gives the buffer back and enables the
// receive request again. A test that expects held characters to be taken must therefore run a pass
// first and service_rx after it.
const std::string kTitle = "Trivane Dial Monitor";
const std::string kBlank(20, ' ');
// This and the next constant fill one display row each, so together they make the longest line the
// buffer accepts.
const std::string kFirst20 = "ABCDEFGHIJKLMNOPQRST";
const std::string kSecond20 = "abcdefghijklmnopqrst";

std::string padded(std::string text) {
  text.resize(20, ' ');
  return text;
}

class SerialReceiver : public FirmwareTest {
 protected:
  // The order matters: the base class resets the modules, start-up draws the reference screen, and
  // clearing the log last leaves just the calls a test causes itself.
  void SetUp() override {
    FirmwareTest::SetUp();
    main_start_up();
    start_screen = fake::lcd::screen();
    fake::calls().clear();
  }

  // Characters arriving one at a time, each followed by the interrupts it causes.
  static void send(const std::string &text) {
    for (char c : text) {
      // The cast keeps bytes above 127 in range where char is signed.
      fake::uart::receive((uint8)c);
      // Serviced after each character, so the FIFO fills up only while a finished line is waiting.
      fake::core::service_rx();
    }
  }

  // Main loop passes and receive interrupts until neither has anything left to do.
  static void settle() {
    // Twenty rounds are a fixed bound well above what these inputs need. The pass comes first
    // because a waiting line blocks the handler until it has been shown. No time passes, so no
    // encoder is scanned.
    for (int i = 0; i < 20; i++) {
      main_loop_pass();
      fake::core::service_rx();
    }
  }

  static long clears() {
    // A shown line clears the display once, so this counts the lines that reached it.
    return std::count(fake::calls().begin(), fake::calls().end(), "LCD_Char_WriteControl(1)");
  }

  std::vector<std::string> start_screen;
};

TEST_F(SerialReceiver, FortyCharactersThenCrShowOnRowZeroAndGoOnInRowTwo) {
  send(kFirst20 + kSecond20 + "\r");
  EXPECT_EQ(fake::lcd::screen(), start_screen) << "the handler never touches the display";
  // 40 characters and the closing zero fill the 41 bytes of the buffer exactly.
  EXPECT_EQ(line_buffer(41), kFirst20 + kSecond20 + std::string(1, '\0'));

  main_loop_pass();

  // The 21st character lands on row 2, not row 1, which is how the memory of common four-row
  // character displays is laid out.
  EXPECT_EQ(fake::lcd::screen(), (std::vector<std::string>{kFirst20, kBlank, kSecond20, kBlank}));
  EXPECT_EQ(uartStrCount, 0u);
}

TEST_F(SerialReceiver, AFortyFirstCharacterEndsTheLineAndIsLostAndTheNextBeginsANewLine) {
  // '#' is the 41st character: it ends the line and is not stored. X then stays in the FIFO.
  send(kFirst20 + kSecond20 + "#X");  // X arrives while the 40 wait
  main_loop_pass();
  EXPECT_EQ(fake::lcd::screen(), (std::vector<std::string>{kFirst20, kBlank, kSecond20, kBlank}));

  // The pass has released the buffer, so this entry can store X as the first character of a new
  // line.
  fake::core::service_rx();
  send("\r");
  main_loop_pass();
  EXPECT_EQ(fake::lcd::screen(), (std::vector<std::string>{padded("X"), kBlank, kBlank, kBlank}));
}

TEST_F(SerialReceiver, CrLfAndTheirPairsEndOneLineAndClearTheDisplayOnce) {
  for (const std::string ending : {"\r", "\n", "\r\n", "\n\r"}) {
    // SetUp runs once per test, not per round, so each ending needs its own reset and start-up.
    firmware_test::reset_modules();
    main_start_up();
    fake::calls().clear();
    send("AB" + ending);
    // With "\r\n" the CR ends the line and the LF waits in the FIFO. After the line is shown the
    // LF arrives at an empty buffer and is dropped, which takes a pass, an entry and another pass
    // to prove.
    settle();
    EXPECT_EQ(clears(), 1) << "ending of " << ending.size();
    EXPECT_EQ(fake::lcd::screen(),
              (std::vector<std::string>{padded("AB"), kBlank, kBlank, kBlank}));
    EXPECT_EQ(fake::uart::fifo_size(), 0u);
    EXPECT_EQ(uartStrCount, 0u);
  }
}

TEST_F(SerialReceiver, EmptyLinesAreIgnoredAndLeaveTheDisplayAlone) {
  for (const std::string input : {"\r", "\n", "\r\n", "\n\n\r"}) {
    firmware_test::reset_modules();
    main_start_up();
    fake::calls().clear();
    send(input);
    settle();
    EXPECT_EQ(clears(), 0);
    EXPECT_EQ(fake::lcd::screen(), start_screen);
    EXPECT_EQ(uartStrCount, 0u);
  }
}

TEST_F(SerialReceiver, AFramingErrorBecomesAZeroByteThatEndsTheShownText) {
  send("AB");
  fake::uart::receive_with_frame_error('x');
  fake::core::service_rx();
  send("CD\r");
  // The explicit length keeps the inner zero; without it the expected string would stop after
  // "AB". All four letters are stored, but printing ends at the zero.
  EXPECT_EQ(line_buffer(6), std::string("AB\0CD\0", 6));

  main_loop_pass();
  EXPECT_EQ(fake::lcd::screen(), (std::vector<std::string>{padded("AB"), kBlank, kBlank, kBlank}));
}

TEST_F(SerialReceiver, ALineStartingWithAnErrorOrAZeroByteClearsTheDisplayAndShowsNothing) {
  for (bool frame_error : {true, false}) {
    firmware_test::reset_modules();
    main_start_up();
    fake::calls().clear();
    if (frame_error) {
      fake::uart::receive_with_frame_error('Q');
      fake::core::service_rx();
    } else {
      // A string built from the literal "\0" would be empty, so the length is given.
      send(std::string(1, '\0'));
    }
    send("BC\r");
    main_loop_pass();
    // The zero counts as a stored character, so the line is not empty and is handed over. That
    // explains the clear, while printing stops at once.
    EXPECT_EQ(clears(), 1);
    EXPECT_EQ(fake::lcd::screen(), (std::vector<std::string>{kBlank, kBlank, kBlank, kBlank}));
  }
}

TEST_F(SerialReceiver, ControlCharactersAndBytesAbove127AreStoredUnchanged) {
  // 'z' is no hex digit, so it ends the \xC8 escape.
  send("\x01\xC8z\x7F\r");
  EXPECT_EQ(line_buffer(5), std::string("\x01\xC8z\x7F\0", 5));
  main_loop_pass();
  EXPECT_EQ(fake::lcd::row(0), padded("\x01\xC8z\x7F"));
}

TEST_F(SerialReceiver, CharactersArrivingWhileALineWaitsAreTakenInOrderAfterItIsShown) {
  send("AB\rcde");
  EXPECT_EQ(fake::uart::fifo_size(), 3u);
  EXPECT_EQ(line_buffer(3), std::string("AB\0", 3));
  EXPECT_FALSE(fake::uart::interrupt_requested()) << "the waiting line must not starve the loop";

  main_loop_pass();
  EXPECT_EQ(fake::lcd::row(0), padded("AB"));
  // One entry per held character, now that the pass has enabled the request again.
  EXPECT_EQ(fake::core::service_rx(), 3);
  EXPECT_EQ(uartStrCount, 3u);
  send("\r");
  main_loop_pass();
  EXPECT_EQ(fake::lcd::row(0), padded("cde"));
}

TEST_F(SerialReceiver, BeyondEightWaitingCharactersTheRestIsLostAndTheFirstTakenBecomesZero) {
  send("AB\r123456789");
  // Nine characters arrive for eight places, so '9' is lost and the overflow cause is set.
  EXPECT_EQ(fake::uart::fifo_size(), 8u);
  EXPECT_NE(fake::uart::causes() & UART_SCB_INTR_RX_OVERFLOW, 0u);

  settle();
  send("\r");
  // The first read answers 0 because of the overflow, which replaces '1'. The literal is split
  // because "\02" would be read as one octal escape. One zero, seven digits and the closing zero
  // make 9 bytes.
  EXPECT_EQ(line_buffer(9), std::string("\0"
                                        "2345678\0",
                                        9));
  main_loop_pass();
  EXPECT_EQ(fake::lcd::screen(), (std::vector<std::string>{kBlank, kBlank, kBlank, kBlank}));
}

TEST_F(SerialReceiver, WhileALineWaitsOneEntryStopsTheRequestSoTheLoopRuns) {
  send("AB\r");
  fake::uart::receive_text("\nx");
  fake::calls().clear();

  // The FIFO still holds data, so the cause stays set and clearing it alone would bring the
  // handler straight back. Switching the request off ends this after one entry, far below the
  // limit of 1000.
  EXPECT_EQ(fake::core::service_rx(1000), 1);

  EXPECT_EQ(fake::calls(),
            (std::vector<std::string>{"read INTR_RX_MASKED", "UART_SCB_GetRxInterruptMode",
                                      "UART_SCB_SetRxInterruptMode(0x0)", "write INTR_RX=0x4"}));
  EXPECT_FALSE(fake::uart::interrupt_requested());
  EXPECT_NE(fake::uart::causes() & UART_SCB_INTR_RX_NOT_EMPTY, 0u) << "data still held";
  EXPECT_EQ(fake::uart::fifo_size(), 2u);

  main_loop_pass();
  EXPECT_EQ(fake::uart::mask(), UART_SCB_INTR_RX_NOT_EMPTY);
  EXPECT_TRUE(fake::uart::interrupt_requested());
  // The LF meets an empty buffer and is dropped, then 'x' is stored, which leaves a count of 1.
  EXPECT_EQ(fake::core::service_rx(), 2);
  EXPECT_EQ(line_buffer(1), "x");
  EXPECT_EQ(uartStrCount, 1u);
}

TEST_F(SerialReceiver, AnEntryTakesOneCharacterAndClearsOnlyNotEmpty) {
  fake::uart::receive_text("pq");
  fake::uart::receive_with_frame_error('r');  // error cause pending behind the FIFO contents
  fake::calls().clear();

  InterruptRX();

  EXPECT_EQ(fake::calls(), (std::vector<std::string>{"read INTR_RX_MASKED", "UART_SCB_UartGetChar",
                                                     "write INTR_RX=0x4"}));
  EXPECT_EQ(fake::uart::fifo_size(), 2u);
  // The 0 that replaced 'p' is stored and counted like any other character.
  EXPECT_EQ(uartStrCount, 1u);
  EXPECT_EQ(inchar, 0u) << "the receiver answers 0 while an error cause is set";
}

TEST_F(SerialReceiver, AnEntryWithoutTheNotEmptyCauseTakesAndClearsNothing) {
  InterruptRX();  // nothing received
  fake::uart::receive('k');
  // The handler looks at causes combined with the mask, so a cause that is not enabled reads as 0.
  UART_SCB_SetRxInterruptMode(0u);  // cause set but not enabled
  fake::calls().clear();

  InterruptRX();

  EXPECT_EQ(fake::calls(), std::vector<std::string>{"read INTR_RX_MASKED"});
  EXPECT_EQ(fake::uart::fifo_size(), 1u);
  EXPECT_EQ(uartStrCount, 0u);
}

TEST_F(SerialReceiver, TheLineStepClearsPrintsThenHandsTheBufferBackAndReenablesTheRequest) {
  send("Hi\r");
  fake::calls().clear();
  std::string buffer_after_print;
  fake::set_call_hook([&](const std::string &call) {
    // Servicing here records more calls and so enters this hook again; they do not match the text,
    // which ends the nesting.
    if (call == "LCD_Char_PrintString(\"Hi\")") {
      fake::uart::receive('Z');  // arrives while the line is printed
      fake::core::service_rx();
    }
  });

  main_loop_pass();
  fake::set_call_hook(nullptr);

  // The handler leaves Z in the FIFO and switches the request off, since the line still owns the
  // buffer. The last two calls are the loop switching it on again. Giving the buffer back before
  // the print would let Z overwrite "Hi".
  EXPECT_EQ(
      fake::calls(),
      (std::vector<std::string>{
          "LCD_Char_WriteControl(1)", "LCD_Char_Position(0,0)", "LCD_Char_PrintString(\"Hi\")",
          "read INTR_RX_MASKED", "UART_SCB_GetRxInterruptMode", "UART_SCB_SetRxInterruptMode(0x0)",
          "write INTR_RX=0x4", "UART_SCB_GetRxInterruptMode", "UART_SCB_SetRxInterruptMode(0x4)"}));
  EXPECT_EQ(line_buffer(3), std::string("Hi\0", 3));
  EXPECT_EQ(fake::core::service_rx(), 1);
  EXPECT_EQ(line_buffer(1), "Z");
}

TEST_F(SerialReceiver, AfterALineTheEncoderRowsStayBlankUntilTheirEncoderMoves) {
  send(kFirst20 + "0123456789\r");
  main_loop_pass();
  // The digits are on row 2, the row of encoder 1, so a later redraw has to replace them.
  EXPECT_EQ(fake::lcd::screen(),
            (std::vector<std::string>{kFirst20, kBlank, padded("0123456789"), kBlank}));

  fake::pins::set_phase(1, 1);
  for (int i = 0; i < 3; i++) {  // scans of encoders 0, 1 and 2
    fake::core::elapse_ms(1);
    main_loop_pass();
  }
  fake::pins::set_phase(1, 2);
  for (int i = 0; i < 3; i++) {  // encoder 1 counts on its second scan
    fake::core::elapse_ms(1);
    main_loop_pass();
  }
  // Only the moved encoder draws its row, and its 20 characters cover all the digits. Rows 1 and 3
  // stay blank although their encoders were scanned.
  EXPECT_EQ(fake::lcd::screen(),
            (std::vector<std::string>{kFirst20, kBlank, "enc:1 v:32767 c:-1  ", kBlank}));
}

}  // namespace
