// The real firmware image, and a small probe image, in lockstep on our core and on Unicorn with
// the device reads replayed.

#include "test/diff_lockstep.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "elf/elf.hpp"

namespace sim::diff {
namespace {

TEST(DiffLockstep, FirmwareImageRunsAlikeOnBothEnginesForItsFirstMillionInstructions) {
  const std::string path = TRIVANE_FIRMWARE_ELF;
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "no firmware image at " << path << " (make firmware builds it)";
  }
  const LockstepResult r = run_lockstep(load_elf(path));
  ASSERT_EQ(r.failure, "") << r.failure;
  EXPECT_EQ(r.instructions, 1'000'000u);
  // The display start-up polls the busy flag: replay must have been exercised.
  EXPECT_GT(r.device_reads, 0u);
  EXPECT_GT(r.device_writes, 0u);
  std::printf(
      "lockstep: %llu instructions in %llu blocks, %llu device reads replayed, %llu "
      "writes matched\n",
      static_cast<unsigned long long>(r.instructions), static_cast<unsigned long long>(r.blocks),
      static_cast<unsigned long long>(r.device_reads),
      static_cast<unsigned long long>(r.device_writes));
}

class DiffLockstepProbe : public ::testing::Test {
 protected:
  static ElfImage probe() {
    const std::string path = TRIVANE_LOCKSTEP_PROBE_ELF;
    if (!std::filesystem::exists(path)) {
      throw std::runtime_error("probe image missing: " + path);
    }
    return load_elf(path);
  }
};

TEST_F(DiffLockstepProbe, DeviceReadsOfEverySizeAreReplayedInOrder) {
  LockstepOptions options;
  options.max_instructions = 5000;
  const LockstepResult r = run_lockstep(probe(), options);
  ASSERT_EQ(r.failure, "") << r.failure;
  EXPECT_EQ(r.instructions, 5000u);
  EXPECT_EQ(r.device_reads, 301u);
  EXPECT_EQ(r.device_writes, 201u);
}

TEST_F(DiffLockstepProbe, AReplayedValueThatDiffersIsCaughtAtItsFirstEffect) {
  LockstepOptions options;
  options.max_instructions = 5000;
  options.flip_read = 10;  // the pin-state read of the fourth pass, added into the byte stored next
  const LockstepResult r = run_lockstep(probe(), options);
  EXPECT_NE(r.failure.find("ours write of 1 bytes at 0x40040001 (0x74), unicorn write of 1 bytes "
                           "at 0x40040001 (0x75)"),
            std::string::npos)
      << r.failure;
  EXPECT_LT(r.instructions, 100u);
}

TEST_F(DiffLockstepProbe, StoppingEarlyStillComparesTheLastPartialBlock) {
  LockstepOptions options;
  options.max_instructions = 3;  // within the straight start of reset
  const LockstepResult r = run_lockstep(probe(), options);
  ASSERT_EQ(r.failure, "") << r.failure;
  EXPECT_EQ(r.blocks, 1u);
  EXPECT_EQ(r.instructions, 3u);
}

}  // namespace
}  // namespace sim::diff
