#pragma once
// A debug target with 17 registers, 256 bytes of RAM at 0x20000000 and 32 KiB of flash at
// 0x10000000 (for transfers of a whole packet); a step advances pc by 2. Watchpoints below the
// RAM are refused; its clock runs at 1 MHz. Knob turns and serial bytes are only recorded;
// snapshots keep the registers and the RAM.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gdb/debug_target.hpp"

namespace sim::gdb {

class FakeTarget : public DebugTarget {
 public:
  static constexpr std::uint32_t kRamBase = 0x20000000;
  static constexpr std::uint32_t kFlashBase = 0x10000000;
  static constexpr std::size_t kFlashSize = 32 * 1024;

  std::uint32_t read_register(unsigned n) override { return regs.at(n); }
  void write_register(unsigned n, std::uint32_t value) override { regs.at(n) = value; }
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    std::uint8_t* at = memory(address, out.size());
    if (at == nullptr) {
      return false;
    }
    std::copy(at, at + out.size(), out.begin());
    return true;
  }
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> data) override {
    std::uint8_t* at = memory(address, data.size());
    if (at == nullptr) {
      return false;
    }
    std::copy(data.begin(), data.end(), at);
    return true;
  }
  bool insert_point(Point point, std::uint32_t address, std::uint32_t length) override {
    if (address < kRamBase && point != Point::kSoftware && point != Point::kHardware) {
      error_text = "nothing to watch at " + std::to_string(address);
      return false;
    }
    return points.insert({point, address, length}).second;
  }
  bool remove_point(Point point, std::uint32_t address, std::uint32_t length) override {
    return points.erase({point, address, length}) == 1;
  }
  StopEvent step() override {
    regs[kPcRegister] += 2;
    ++steps;
    return StopEvent{};
  }
  std::string error() const override { return error_text; }
  bool reset() override {
    ++resets;
    regs = {};
    return true;
  }
  std::uint64_t cycles() const override { return cycle_count; }
  std::uint32_t clock_hz() const override { return 1'000'000; }
  std::string halted_by() const override { return halted; }
  bool turn(int knob, int detents) override {
    turns.emplace_back(knob, detents);
    return true;
  }
  bool send(const std::vector<std::uint8_t>& bytes) override {
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::array<std::string, 4> screen() const override { return rows; }
  bool save_snapshot(const std::string& name) override {
    if (std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
    }
    saved[name] = {regs, ram};
    return true;
  }
  bool restore_snapshot(const std::string& name) override {
    const auto it = saved.find(name);
    if (it == saved.end()) {
      return false;
    }
    std::tie(regs, ram) = it->second;
    return true;
  }
  bool drop_snapshot(const std::string& name) override {
    std::erase(order, name);
    return saved.erase(name) == 1;
  }
  std::vector<std::string> snapshots() const override { return order; }

  std::array<std::uint32_t, kRegisterCount> regs{};
  std::array<std::uint8_t, 256> ram{};
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize);
  std::set<std::tuple<Point, std::uint32_t, std::uint32_t>> points;
  int steps = 0;
  int resets = 0;
  std::uint64_t cycle_count = 0;
  std::string halted;      // what halted_by() answers
  std::string error_text;  // what error() answers
  std::vector<std::pair<int, int>> turns;
  std::vector<std::uint8_t> sent;
  std::array<std::string, 4> rows{};
  std::map<std::string,
           std::pair<std::array<std::uint32_t, kRegisterCount>, std::array<std::uint8_t, 256>>>
      saved;
  std::vector<std::string> order;

 private:
  static bool inside(std::uint32_t address, std::size_t size, std::uint32_t base,
                     std::size_t length) {
    return address >= base && size <= length && address - base <= length - size;
  }
  // The bytes at [address, address + size), or null (with error_text) when any is not mapped.
  std::uint8_t* memory(std::uint32_t address, std::size_t size) {
    if (inside(address, size, kRamBase, ram.size())) {
      return ram.data() + (address - kRamBase);
    }
    if (inside(address, size, kFlashBase, flash.size())) {
      return flash.data() + (address - kFlashBase);
    }
    error_text = "no memory at " + std::to_string(address);
    return nullptr;
  }
};

}  // namespace sim::gdb
