#include "vcd/sigrok.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "version/version.hpp"

namespace sim::vcd {
namespace {

// Zip record signatures and fields (APPNOTE): version 2.0 needed, deflate, a data descriptor.
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kDeflate = 8;
// 1 January 2025, 00:00, in MS-DOS time and date: the archive's entries carry no real time, so
// the same trace is the same file.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = ((2025 - 1980) << 9) | (1 << 5) | 1;
// What a zip archive without the 64-bit extension holds.
constexpr std::uint64_t kMaxZipOffset = 0xFFFFFFFFu;
constexpr unsigned kMaxEntries = 0xFFFF;
constexpr std::size_t kRunBytes = 64 * 1024;

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

}  // namespace

struct SigrokWriter::Entry {
  std::string name;
  std::uint64_t header_offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  z_stream stream{};
};

SigrokWriter::SigrokWriter(std::FILE* out, std::vector<std::string> names)
    : out_(out), names_(std::move(names)) {
  if (names_.size() > kMaxChannels) {
    throw std::invalid_argument("sigrok: " + std::to_string(names_.size()) +
                                " channels; a trace holds up to 16");
  }
}

SigrokWriter::~SigrokWriter() {
  if (entry_) {
    deflateEnd(&entry_->stream);
  }
}

void SigrokWriter::put(const std::string& bytes) {
  if (!failed_ && std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
    failed_ = true;
  }
  offset_ += bytes.size();
}

void SigrokWriter::open_entry(const std::string& name) {
  entry_ = std::make_unique<Entry>();
  entry_->name = name;
  entry_->header_offset = offset_;
  entry_->crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  // Raw deflate (no zlib header), as zip stores it; the fastest level: the samples are runs.
  if (deflateInit2(&entry_->stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("sigrok: cannot start the compressor");
  }
  std::string header;
  le32(header, kLocalHeader);
  le16(header, kVersion);
  le16(header, kFlagDescriptor);
  le16(header, kDeflate);
  le16(header, kDosTime);
  le16(header, kDosDate);
  le32(header, 0);  // crc and sizes follow the data
  le32(header, 0);
  le32(header, 0);
  le16(header, static_cast<std::uint16_t>(name.size()));
  le16(header, 0);
  header += name;
  put(header);
}

void SigrokWriter::feed(const std::uint8_t* data, std::size_t size) {
  Entry& e = *entry_;
  if (data != nullptr) {
    // crc32() with no data answers its start value, not the running one.
    e.crc = static_cast<std::uint32_t>(crc32(e.crc, data, static_cast<uInt>(size)));
  }
  e.size += size;
  e.stream.next_in = const_cast<Bytef*>(data);  // zlib's interface is not const-correct
  e.stream.avail_in = static_cast<uInt>(size);
  std::uint8_t buffer[16384];
  const int flush = data == nullptr ? Z_FINISH : Z_NO_FLUSH;
  int result = Z_OK;
  do {
    e.stream.next_out = buffer;
    e.stream.avail_out = sizeof buffer;
    result = deflate(&e.stream, flush);
    const std::size_t made = sizeof buffer - e.stream.avail_out;
    e.compressed += made;
    put(std::string(reinterpret_cast<const char*>(buffer), made));
  } while (e.stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
}

void SigrokWriter::close_entry() {
  feed(nullptr, 0);
  Entry& e = *entry_;
  deflateEnd(&e.stream);
  if (e.size > kMaxZipOffset || e.compressed > kMaxZipOffset || e.header_offset > kMaxZipOffset ||
      ++entries_ > kMaxEntries) {
    failed_ = too_long_ = true;
  }
  std::string descriptor;
  le32(descriptor, kDescriptor);
  le32(descriptor, e.crc);
  le32(descriptor, static_cast<std::uint32_t>(e.compressed));
  le32(descriptor, static_cast<std::uint32_t>(e.size));
  put(descriptor);
  le32(directory_, kCentralHeader);
  le16(directory_, kVersion);  // made by
  le16(directory_, kVersion);  // needed
  le16(directory_, kFlagDescriptor);
  le16(directory_, kDeflate);
  le16(directory_, kDosTime);
  le16(directory_, kDosDate);
  le32(directory_, e.crc);
  le32(directory_, static_cast<std::uint32_t>(e.compressed));
  le32(directory_, static_cast<std::uint32_t>(e.size));
  le16(directory_, static_cast<std::uint16_t>(e.name.size()));
  le16(directory_, 0);  // extra field
  le16(directory_, 0);  // comment
  le16(directory_, 0);  // disk
  le16(directory_, 0);  // internal attributes
  le32(directory_, 0);  // external attributes
  le32(directory_, static_cast<std::uint32_t>(e.header_offset));
  directory_ += e.name;
  entry_.reset();
}

void SigrokWriter::begin(const std::vector<bool>& levels, Cycles at) {
  for (std::size_t i = 0; i < names_.size() && i < levels.size(); ++i) {
    levels_ |= static_cast<std::uint16_t>(levels[i] ? 1u << i : 0u);
  }
  next_ = at;
  begun_ = true;
  open_entry("version");
  const std::string version = "2";
  feed(reinterpret_cast<const std::uint8_t*>(version.data()), version.size());
  close_entry();
  std::string metadata = "[global]\nsigrok version=0.5.2\n";
  metadata += "# written by trivane-sim " + std::string(sim::version()) +
              ": one sample a cycle of the 24 MHz system clock\n";
  metadata += "\n[device 1]\ncapturefile=logic-1\ntotal probes=" + std::to_string(names_.size()) +
              "\nsamplerate=24 MHz\ntotal analog=0\n";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    metadata += "probe" + std::to_string(i + 1) + "=" + names_[i] + "\n";
  }
  metadata += "unitsize=2\n";
  open_entry("metadata");
  feed(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size());
  close_entry();
}

void SigrokWriter::samples_until(Cycles at) {
  while (next_ < at) {
    if (!entry_) {
      open_entry("logic-1-" + std::to_string(++chunks_));
      in_chunk_ = 0;
    }
    if (run_.empty() || run_value_ != levels_) {
      run_.resize(kRunBytes);
      for (std::size_t i = 0; i < kRunBytes; i += 2) {
        run_[i] = static_cast<std::uint8_t>(levels_ & 0xFF);
        run_[i + 1] = static_cast<std::uint8_t>(levels_ >> 8);
      }
      run_value_ = levels_;
    }
    const std::uint64_t n =
        std::min<std::uint64_t>({at - next_, kChunkSamples - in_chunk_, kRunBytes / 2});
    feed(run_.data(), static_cast<std::size_t>(n * 2));
    next_ += n;
    in_chunk_ += n;
    written_ += n;
    if (in_chunk_ == kChunkSamples) {
      close_entry();
    }
  }
}

void SigrokWriter::change(std::size_t channel, bool level, Cycles at) {
  if (!begun_ || channel >= names_.size()) {
    return;
  }
  samples_until(at);
  const auto bit = static_cast<std::uint16_t>(1u << channel);
  const auto now = static_cast<std::uint16_t>(level ? levels_ | bit : levels_ & ~bit);
  if (now != levels_) {
    levels_ = now;
    ++changes_;
  }
}

bool SigrokWriter::finish(Cycles at) {
  // The sample of cycle `at` too: it shows the levels of changes made at the very end.
  samples_until(std::max(at + 1, next_));
  if (entry_) {
    close_entry();
  }
  const std::uint64_t directory_offset = offset_;
  const std::string directory = directory_;
  put(directory);
  std::string end;
  le32(end, kEndOfDirectory);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<std::uint16_t>(entries_));
  le16(end, static_cast<std::uint16_t>(entries_));
  le32(end, static_cast<std::uint32_t>(directory.size()));
  le32(end, static_cast<std::uint32_t>(directory_offset));
  le16(end, 0);
  put(end);
  if (directory_offset + directory.size() > kMaxZipOffset) {
    failed_ = too_long_ = true;
  }
  return !failed_ && std::fflush(out_) == 0;
}

}  // namespace sim::vcd
