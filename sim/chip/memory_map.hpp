#pragma once
// The memory map of the PSoC 4200: where the board places the chip's memories and register
// blocks (the models themselves know only their registers' offsets).
// Tests and benchmarks that run a bare core use the same map, so what they run on is the board's.

#include <cstdint>

namespace sim::chip {

inline constexpr std::uint32_t kFlashBase = 0x0000'0000;
inline constexpr std::uint32_t kFlashSize = 32 * 1024;
inline constexpr std::uint32_t kSflashBase = 0x0FFF'F000;  // supervisory flash (trims)
inline constexpr std::uint32_t kSflashSize = 0x1000;
inline constexpr std::uint32_t kRomBase = 0x1000'0000;  // system ROM (boot code)
inline constexpr std::uint32_t kRomSize = 0x1'0000;
inline constexpr std::uint32_t kSramBase = 0x2000'0000;
inline constexpr std::uint32_t kSramSize = 4 * 1024;
// The peripheral registers, CPUSS at 0x4000_0000 to SRSS at 0x400B_0000.
inline constexpr std::uint32_t kPeripheralBase = 0x4000'0000;
inline constexpr std::uint32_t kPeripheralSize = 0x10'0000;
// Each peripheral block's window inside them: 64 KiB at its base.
inline constexpr std::uint32_t kBlockSize = 0x1'0000;
inline constexpr std::uint32_t kCpussBase = 0x4000'0000;
inline constexpr std::uint32_t kHsiomBase = 0x4001'0000;
inline constexpr std::uint32_t kClockDividersBase = 0x4002'0000;
inline constexpr std::uint32_t kGpioBase = 0x4004'0000;
inline constexpr std::uint32_t kScb0Base = 0x4006'0000;
inline constexpr std::uint32_t kScb1Base = 0x4007'0000;
inline constexpr std::uint32_t kSrssBase = 0x400B'0000;

}  // namespace sim::chip
