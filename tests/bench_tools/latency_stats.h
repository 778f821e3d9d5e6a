#pragma once
// Summaries of measured durations: nearest-rank percentiles, as the benchmark report gives them.

#include <cstddef>
#include <vector>

namespace bench_tools {

struct LatencySummary {
  std::size_t count = 0;
  double min = 0;
  double median = 0;
  double p99 = 0;
  double mean = 0;
  double max = 0;
};

// The p-th percentile (0 < p <= 100) by nearest rank of the sorted values; 0 for none.
double percentile(const std::vector<double>& sorted, double p);

// Takes the values by copy and sorts them.
LatencySummary summarize(std::vector<double> values);

}  // namespace bench_tools
