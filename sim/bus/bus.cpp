#include "bus/bus.hpp"

#include <cstdio>
#include <stdexcept>

namespace sim {
namespace {

// Whether [address, address + length) lies inside [base, base + size), without overflow.
bool inside(std::uint32_t address, std::uint64_t length, std::uint32_t base, std::uint32_t size) {
  const std::uint64_t offset = static_cast<std::uint64_t>(address) - base;
  return address >= base && offset + length <= size;
}

// Little-endian loads and stores of 1, 2 or 4 bytes.
std::uint32_t load_le(const std::uint8_t* p, unsigned size) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  }
  return v;
}

void store_le(std::uint8_t* p, unsigned size, std::uint32_t v) {
  for (unsigned i = 0; i < size; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

bool valid_size(unsigned size) { return size == 1 || size == 2 || size == 4; }

}  // namespace

void Bus::check_free(const std::string& name, std::uint32_t base, std::uint32_t size) const {
  if (size == 0 || static_cast<std::uint64_t>(base) + size > (std::uint64_t{1} << 32)) {
    throw std::invalid_argument("bus region " + name + " at " + hex(base) + " has a bad size");
  }
  auto overlaps = [&](std::uint32_t b, std::uint32_t s) {
    return static_cast<std::uint64_t>(base) < static_cast<std::uint64_t>(b) + s &&
           static_cast<std::uint64_t>(b) < static_cast<std::uint64_t>(base) + size;
  };
  for (const Memory& m : memories_) {
    if (overlaps(m.base, m.size)) {
      throw std::invalid_argument("bus region " + name + " overlaps " + m.name);
    }
  }
  for (const Window& w : windows_) {
    if (overlaps(w.base, w.size)) {
      throw std::invalid_argument("bus region " + name + " overlaps " + w.name);
    }
  }
}

void Bus::add_memory(const std::string& name, std::uint32_t base, std::uint32_t size,
                     bool writable) {
  check_free(name, base, size);
  memories_.push_back(Memory{name, base, size, writable, std::vector<std::uint8_t>(size, 0)});
  ++memory_version_;
}

std::uint8_t* Bus::memory_at(std::uint32_t base) {
  for (Memory& m : memories_) {
    if (m.base == base) {
      touched(m);
      return m.bytes.data();
    }
  }
  return nullptr;
}

const std::uint8_t* Bus::memory_at(std::uint32_t base) const {
  for (const Memory& m : memories_) {
    if (m.base == base) {
      return m.bytes.data();
    }
  }
  return nullptr;
}

std::uint8_t* Bus::memory_span(std::uint32_t address, std::uint32_t length) {
  for (Memory& m : memories_) {
    if (inside(address, length, m.base, m.size)) {
      touched(m);
      return m.bytes.data() + (address - m.base);
    }
  }
  return nullptr;
}

void Bus::add_device(const std::string& name, std::uint32_t base, std::uint32_t size,
                     Device* device) {
  check_free(name, base, size);
  if (windows_.size() >= 255) {
    throw std::invalid_argument("bus region " + name + ": more than 255 device windows");
  }
  windows_.push_back(Window{name, base, size, device});
  // Every page the window touches points at it (windows never overlap, so a page that two
  // windows share can only be one of a window smaller than a page: the search finds those).
  // Copy-on-write: a table that copies of this bus share is copied first.
  std::shared_ptr<std::vector<std::uint8_t>> pages =
      !pages_                   ? std::make_shared<std::vector<std::uint8_t>>()
      : pages_.use_count() == 1 ? pages_
                                : std::make_shared<std::vector<std::uint8_t>>(*pages_);
  const auto index = static_cast<std::uint8_t>(windows_.size());
  const std::uint64_t last = static_cast<std::uint64_t>(base) + size - 1;
  for (std::uint64_t page = base >> kPageBits; page <= last >> kPageBits; ++page) {
    std::uint16_t& table = top_[page >> (24 - kPageBits)];
    if (table == 0) {
      pages->resize(pages->size() + kPagesPerTable, 0);
      table = static_cast<std::uint16_t>(pages->size() / kPagesPerTable);
    }
    std::uint8_t& entry = (*pages)[(table - 1u) * kPagesPerTable + (page & (kPagesPerTable - 1))];
    entry = entry == 0 ? index : entry;
  }
  second_ = pages->data();
  pages_ = std::move(pages);
  device_version_ = device_version_ + 1;
}

void Bus::rebind_device(const std::string& name, Device* device) {
  for (Window& w : windows_) {
    if (w.name == name) {
      w.device = device;
      device_version_ = device_version_ + 1;
      return;
    }
  }
  throw std::invalid_argument("no bus device named " + name);
}

Bus::Memory* Bus::find_memory(std::uint32_t address, unsigned size) {
  for (Memory& m : memories_) {
    if (inside(address, size, m.base, m.size)) {
      return &m;
    }
  }
  return nullptr;
}

const Bus::Memory* Bus::find_memory(std::uint32_t address, unsigned size) const {
  for (const Memory& m : memories_) {
    if (inside(address, size, m.base, m.size)) {
      return &m;
    }
  }
  return nullptr;
}

Bus::Window* Bus::find_window(std::uint32_t address, unsigned size) {
  for (Window& w : windows_) {
    if (inside(address, size, w.base, w.size)) {
      return &w;
    }
  }
  return nullptr;
}

Bus::DeviceWindow Bus::device_at(std::uint32_t address, unsigned size) {
  if (!valid_size(size)) {
    return DeviceWindow{};
  }
  const Window* w = device_window(address, size);
  if (w == nullptr && find_memory(address, size) == nullptr) {
    w = find_window(address, size);
  }
  if (w == nullptr || w->device == nullptr) {
    return DeviceWindow{};
  }
  return DeviceWindow{w->base, w->size, w->device};
}

void Bus::fail(std::string text) {
  last_error_ = std::move(text);
  if (diag_ != nullptr) {
    diag_->misuse("bus", last_error_);
  }
}

bool Bus::read_other(std::uint32_t address, unsigned size, std::uint32_t& value) {
  if (!valid_size(size)) {
    fail("read of bad size " + std::to_string(size) + " at " + hex(address));
    return false;
  }
  if (const Memory* m = find_memory(address, size)) {
    value = load_le(m->bytes.data() + (address - m->base), size);
    return true;
  }
  if (Window* w = find_window(address, size); w != nullptr && w->device != nullptr) {
    value = w->device->read(address - w->base, size);
    return true;
  }
  fail("unmapped read of " + std::to_string(size) + " bytes at " + hex(address));
  return false;
}

bool Bus::write_other(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (!valid_size(size)) {
    fail("write of bad size " + std::to_string(size) + " at " + hex(address));
    return false;
  }
  if (Memory* m = find_memory(address, size)) {
    if (!m->writable) {
      fail("write of " + std::to_string(size) + " bytes to read-only " + m->name + " at " +
           hex(address));
      return false;
    }
    store_le(m->bytes.data() + (address - m->base), size, value);
    return true;
  }
  if (Window* w = find_window(address, size); w != nullptr && w->device != nullptr) {
    w->device->write(address - w->base, lanes(value, size), size);
    return true;
  }
  fail("unmapped write of " + std::to_string(size) + " bytes at " + hex(address));
  return false;
}

bool Bus::peek(std::uint32_t address, unsigned size, std::uint32_t& value) const {
  if (!valid_size(size)) {
    return false;
  }
  const Memory* m = find_memory(address, size);
  if (m == nullptr) {
    return false;
  }
  value = load_le(m->bytes.data() + (address - m->base), size);
  return true;
}

bool Bus::poke(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (!valid_size(size)) {
    return false;
  }
  Memory* m = find_memory(address, size);
  if (m == nullptr) {
    return false;
  }
  store_le(m->bytes.data() + (address - m->base), size, value);
  touched(*m);
  return true;
}

bool Bus::debug_read(std::uint32_t address, std::uint32_t& value, std::string& why) {
  address &= ~3u;
  if (peek(address, 4, value)) {
    return true;
  }
  if (Window* w = find_window(address, 4); w != nullptr && w->device != nullptr) {
    return w->device->debug_read(address - w->base, value, why);
  }
  why = "no memory or register at " + hex(address);
  return false;
}

Cycles Bus::stable_until(std::uint32_t address, unsigned size) {
  if (find_memory(address, size) != nullptr) {
    return kNever;
  }
  if (Window* w = find_window(address, size); w != nullptr && w->device != nullptr) {
    return w->device->stable_until(address - w->base, size);
  }
  return 0;
}

Bus::Region Bus::region(std::uint32_t address, std::uint32_t length) const {
  for (const Memory& m : memories_) {
    if (inside(address, length, m.base, m.size)) {
      return Region::kMemory;
    }
  }
  for (const Window& w : windows_) {
    if (inside(address, length, w.base, w.size)) {
      return Region::kDevice;
    }
  }
  return Region::kNone;
}

std::vector<Bus::MemoryView> Bus::memory_views() {
  std::vector<MemoryView> views;
  views.reserve(memories_.size());
  for (Memory& m : memories_) {
    views.push_back(MemoryView{m.base, m.size, m.bytes.data(), m.writable});
  }
  return views;
}

}  // namespace sim
