/*
 * Nearest-rank statistics over durations: summarize sorts a copy, reads min, max, median and p99
 * from it through percentile, and adds the arithmetic mean.
 */
#include "latency_stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bench_tools {

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // With 100 values, p = 99 gives rank 99 and index 98. The clamp keeps a tiny p at rank 1 and a p
  // above 100 at the last value.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, double(sorted.size()))) - 1;
  return sorted[index];
}

LatencySummary summarize(std::vector<double> values) {
  LatencySummary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = values.size();
  s.min = values.front();
  s.max = values.back();
  s.median = percentile(values, 50);
  s.p99 = percentile(values, 99);
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  return s;
}

}  // namespace bench_tools
