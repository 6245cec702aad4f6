#pragma once
// sigrok session files (.sr, the format PulseView and sigrok-cli open): a zip archive holding
// "version" (2), "metadata" (channel names, sample rate, sample size) and the logic samples in
// chunks "logic-1-1", "logic-1-2", ... . One sample a cycle of the 24 MHz clock, so every edge is
// where the board made it; up to 16 one-bit channels, two bytes a sample, bit i = channel i + 1.
// The archive is written as it goes (deflated, each entry's sizes in a data descriptor after
// it), so a long trace needs no memory and no seeking.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "time/scheduler.hpp"

namespace sim::vcd {

class SigrokWriter {
 public:
  // Samples in one chunk entry: 32 MiB of data at two bytes a sample.
  static constexpr std::uint64_t kChunkSamples = std::uint64_t{16} << 20;
  static constexpr std::size_t kMaxChannels = 16;

  // Writes to `out` (not owned). Throws std::invalid_argument for more than kMaxChannels names.
  SigrokWriter(std::FILE* out, std::vector<std::string> names);
  ~SigrokWriter();
  SigrokWriter(const SigrokWriter&) = delete;
  SigrokWriter& operator=(const SigrokWriter&) = delete;

  // The levels at `at`, where the samples start; call once, before any change.
  void begin(const std::vector<bool>& levels, Cycles at);
  // A channel's new level from the sample of cycle `at` on (not earlier than the last change).
  void change(std::size_t channel, bool level, Cycles at);
  // Samples up to and with cycle `at` (its levels those of the end), then the archive's
  // directory; false when
  // any write failed or the archive would outgrow what a zip file without extensions holds.
  bool finish(Cycles at);

  std::size_t changes() const { return changes_; }
  // Whether finish() failed for want of room: more than 4 GiB or 65535 chunks.
  bool too_long() const { return too_long_; }
  std::uint64_t samples() const { return written_; }

 private:
  struct Entry;
  void samples_until(Cycles at);
  void open_entry(const std::string& name);
  void feed(const std::uint8_t* data, std::size_t size);
  void close_entry();
  void put(const std::string& bytes);

  std::FILE* out_;
  std::vector<std::string> names_;
  std::uint16_t levels_ = 0;
  Cycles next_ = 0;  // the cycle of the next sample to write
  bool begun_ = false;
  bool failed_ = false;
  bool too_long_ = false;
  std::size_t changes_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t in_chunk_ = 0;
  unsigned chunks_ = 0;
  std::uint64_t offset_ = 0;  // bytes of the archive so far
  std::unique_ptr<Entry> entry_;
  std::string directory_;  // the central directory's records so far
  unsigned entries_ = 0;
  std::vector<std::uint8_t> run_;  // one value repeated, fed for runs of samples
  std::uint16_t run_value_ = 0;
};

}  // namespace sim::vcd
