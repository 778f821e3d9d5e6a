// With the Wine test profile, Wine's one token user stands in for LocalSystem.
#include <gtest/gtest.h>

#include "managed_v3/identity/current_query_access/win/query_access.h"

namespace managed_v3::identity::current_query_access {
namespace {

TEST(RequireLocalSystem, WineUserStandsInForLocalSystem) {
  EXPECT_TRUE(require_local_system().ok());
}

}  // namespace
}  // namespace managed_v3::identity::current_query_access
