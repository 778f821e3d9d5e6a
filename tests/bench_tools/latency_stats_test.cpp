/*
 * Feeds 100 down to 1 in descending order, so the results only match if summarize sorts; the mean
 * is 5050 / 100 = 50.5.
 */
#include "tests/bench_tools/latency_stats.h"

#include <gtest/gtest.h>

namespace bench_tools {
namespace {

TEST(LatencyStats, NearestRankPercentiles) {
  std::vector<double> values;
  for (int i = 100; i >= 1; --i) values.push_back(i);
  const auto s = summarize(values);
  EXPECT_EQ(s.count, 100u);
  EXPECT_EQ(s.min, 1);
  EXPECT_EQ(s.max, 100);
  EXPECT_EQ(s.median, 50);
  EXPECT_EQ(s.p99, 99);
  EXPECT_DOUBLE_EQ(s.mean, 50.5);
  // A single value is every percentile, because rank ceil(0.99) = 1.
  EXPECT_EQ(summarize({7}).p99, 7);
  EXPECT_EQ(summarize({}).count, 0u);
}

}  // namespace
}  // namespace bench_tools
