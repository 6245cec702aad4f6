#include "vcd/sigrok.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::vcd {
namespace {

// The entries of a zip archive by name, inflated, each checked against the CRC and sizes its
// central directory record states.
std::map<std::string, std::string> unzip(const std::string& zip) {
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(zip.at(at)) |
                                 static_cast<unsigned char>(zip.at(at + 1)) << 8);
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos);
  const unsigned count = u16(end + 10);
  std::size_t at = u32(end + 16);
  std::map<std::string, std::string> entries;
  for (unsigned i = 0; i < count; ++i) {
    EXPECT_EQ(u32(at), 0x02014b50u);
    const unsigned method = u16(at + 10);
    const std::uint32_t crc = u32(at + 16);
    const std::uint32_t compressed = u32(at + 20);
    const std::uint32_t size = u32(at + 24);
    const unsigned name_length = u16(at + 28);
    const std::size_t local = u32(at + 42);
    const std::string name = zip.substr(at + 46, name_length);
    at += 46 + name_length + u16(at + 30) + u16(at + 32);
    EXPECT_EQ(method, 8u) << name;
    const std::size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    std::string out(size, '\0');
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
    s.avail_in = compressed;
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = size;
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << name;
    EXPECT_EQ(s.total_out, size) << name;
    inflateEnd(&s);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(out.data()), size), crc) << name;
    entries[name] = out;
  }
  return entries;
}

// The archive a writer leaves in a temporary file.
class Archive {
 public:
  Archive() : file_(std::tmpfile()) {}
  ~Archive() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string bytes() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      out.append(buffer, n);
    }
    return out;
  }

 private:
  std::FILE* file_;
};

std::uint16_t sample(const std::string& data, std::size_t n) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(data.at(2 * n)) |
                                    static_cast<unsigned char>(data.at(2 * n + 1)) << 8);
}

TEST(SigrokSession, StatesTheChannelsAndTheSampleRateAndPlacesEachEdgeOnItsCycle) {
  Archive archive;
  SigrokWriter writer(archive.file(), {"LCD_E", "RX", "TX"});
  writer.begin({false, true, true}, 100);  // samples start at the trace's first cycle
  writer.change(0, true, 105);
  writer.change(0, true, 106);  // no change of level
  writer.change(2, false, 107);
  writer.change(0, false, 107);
  writer.change(1, false, 110);  // at the very end: the last sample shows it
  ASSERT_TRUE(writer.finish(110));
  EXPECT_EQ(writer.changes(), 4u);
  EXPECT_EQ(writer.samples(), 11u);

  const auto entries = unzip(archive.bytes());
  EXPECT_EQ(entries.at("version"), "2");
  const std::string& metadata = entries.at("metadata");
  for (const char* line :
       {"[device 1]\n", "capturefile=logic-1\n", "total probes=3\n", "samplerate=24 MHz\n",
        "probe1=LCD_E\n", "probe2=RX\n", "probe3=TX\n", "unitsize=2\n"}) {
    EXPECT_NE(metadata.find(line), std::string::npos) << line << " in\n" << metadata;
  }
  const std::string& data = entries.at("logic-1-1");
  ASSERT_EQ(data.size(), 22u);
  const std::vector<std::uint16_t> expected = {6, 6, 6, 6, 6, 7, 7, 2, 2, 2, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sample(data, i), expected[i]) << "sample " << i << " (cycle " << 100 + i << ")";
  }
}

TEST(SigrokSession, SplitsLongTracesIntoChunksWithoutLosingASample) {
  Archive archive;
  SigrokWriter writer(archive.file(), {"A", "B"});
  writer.begin({false, false}, 0);
  constexpr std::uint64_t kChunk = SigrokWriter::kChunkSamples;
  writer.change(0, true, kChunk - 1);  // the last sample of the first chunk
  writer.change(1, true, kChunk);      // the first of the second
  ASSERT_TRUE(writer.finish(kChunk + 2));
  const auto entries = unzip(archive.bytes());
  ASSERT_EQ(entries.size(), 4u);  // version, metadata and two chunks
  const std::string& first = entries.at("logic-1-1");
  const std::string& second = entries.at("logic-1-2");
  ASSERT_EQ(first.size(), 2 * kChunk);
  ASSERT_EQ(second.size(), 2 * 3u);
  EXPECT_EQ(sample(first, kChunk - 2), 0u);
  EXPECT_EQ(sample(first, kChunk - 1), 1u);
  EXPECT_EQ(sample(second, 0), 3u);
  EXPECT_EQ(sample(second, 2), 3u);
}

TEST(SigrokSession, RefusesMoreChannelsThanASampleHolds) {
  Archive archive;
  EXPECT_THROW(SigrokWriter(archive.file(), std::vector<std::string>(17, "x")),
               std::invalid_argument);
}

}  // namespace
}  // namespace sim::vcd
