/*
 * Checks the controller's permit pools: eight catalog probes, one readiness probe and one metrics
 * read may be held at once. Dropping a permit, by popping it or resetting its optional, hands it
 * back to its own pool at once. A permit may also be dropped after its pool is destroyed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "managed_v3/controller/permit_pool.h"

namespace {

using namespace managed_v3;
using namespace managed_v3::controller;

TEST(PermitPool, BoundsConcurrentHoldersAndReturnsOnDrop) {
  ControllerPermits permits;
  std::vector<PermitPool::Permit> held;
  for (int i = 0; i < 8; ++i) {
    auto p = permits.for_probe(ProbePriority::Catalog).try_acquire();
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  // The eight permits from for_probe(Catalog) have emptied catalog_probes, so that call returns
  // the same pool.
  EXPECT_FALSE(permits.catalog_probes.try_acquire().has_value());

  auto readiness = permits.for_probe(ProbePriority::Readiness).try_acquire();
  ASSERT_TRUE(readiness.has_value());
  EXPECT_FALSE(permits.readiness_probes.try_acquire().has_value());
  auto metrics = permits.metrics_reads.try_acquire();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_FALSE(permits.metrics_reads.try_acquire().has_value());

  held.pop_back();
  EXPECT_TRUE(permits.catalog_probes.try_acquire().has_value());
  readiness.reset();
  EXPECT_EQ(permits.readiness_probes.available(), 1u);
}

TEST(PermitPool, PermitMayOutliveItsPool) {
  std::optional<PermitPool::Permit> permit;
  {
    PermitPool pool(1);
    permit = pool.try_acquire();
  }
  permit.reset();
  // Passing means that destroying the permit after its one-slot pool was gone did not crash.
  SUCCEED();
}

}  // namespace
