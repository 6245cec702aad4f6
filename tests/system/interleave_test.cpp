// Every interleaving of the hand-offs with an interrupt, one boundary per run (interleave.hpp).

#include "interleave.hpp"

#include <cstdio>

#include "image.hpp"

namespace trivane::system {
namespace {

// One test per window; the body only judges the counts that interleaving() returns.
class Interleaving : public ::testing::TestWithParam<Window> {};

TEST_P(Interleaving, EveryBoundaryOfTheWindowHoldsWhatMustHold) {
  const WindowResult& w = interleaving(GetParam());
  std::printf("%s: %d instructions, %d boundaries, %d run here, %d tried, %d passed\n",
              w.name.c_str(), w.instructions, w.boundaries, w.in_shard, w.tried, w.passed);
  EXPECT_GT(w.boundaries, 1);
  // An empty shard would let both equalities below hold as 0 == 0.
  EXPECT_GT(w.in_shard, 0);
  // A run whose interrupt missed its boundary is not in tried, so mistimed arrivals fail here.
  EXPECT_EQ(w.tried, w.in_shard) << "every boundary is tried";
  EXPECT_EQ(w.passed, w.in_shard);
  // Holds only the first few failures, so passed gives the full extent.
  for (const std::string& f : w.failures) {
    ADD_FAILURE() << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, Interleaving, ::testing::ValuesIn(kWindows));

}  // namespace
}  // namespace trivane::system
