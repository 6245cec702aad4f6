#pragma once
// The view's serial input line as typed. It holds printable ASCII, one byte a character, which
// the firmware shows as typed; any other character is left out and named, when typed and when
// the line is sent, so nothing vanishes without a word.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::live {

class Prompt {
 public:
  // Adds a printable ASCII character while the line is shorter than `room`. Answers "" when it
  // was added, else what to tell.
  std::string type(char ch, std::size_t room);
  // A typed character the line does not take; answers what to tell.
  std::string reject(std::uint32_t code, bool utf8);
  void erase();

  struct Sent {
    std::vector<std::uint8_t> bytes;  // the line and CR
    std::string dropped;              // the characters typed for it and left out, named
  };
  // The line to send; starts a new one.
  Sent take();
  const std::string& text() const { return line_; }

 private:
  std::string line_;
  std::string dropped_;
};

// A character as a message names it: itself when it can be shown (UTF-8), "Ctrl-A" for a control
// character, else "U+00E9".
std::string character_name(std::uint32_t code, bool utf8);

}  // namespace sim::live
