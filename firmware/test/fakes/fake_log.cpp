// Call log shared by all fakes, and the reset of every fake.

#include <utility>

#include "platform_fakes.hpp"

namespace fake {

namespace lcd {
void reset();
}
namespace uart {
void reset();
}
namespace core {
void reset();
}
namespace pins {
void reset();
}

namespace {

std::vector<std::string> call_log;
std::function<void(const std::string &)> call_hook;

}  // namespace

std::vector<std::string> &calls() { return call_log; }

void set_call_hook(std::function<void(const std::string &)> hook) { call_hook = std::move(hook); }

void log_call(const std::string &entry) {
  call_log.push_back(entry);
  if (call_hook) {
    call_hook(entry);
  }
}

void reset_all() {
  call_log.clear();
  call_hook = nullptr;
  lcd::reset();
  uart::reset();
  core::reset();
  pins::reset();
}

}  // namespace fake
