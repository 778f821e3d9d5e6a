/*
 * Prints the broken property to stderr, then aborts so the fuzzer keeps the input.
 */
#include "support/check.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void fail(std::string_view property) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(property.size()),
               property.data());
  std::abort();
}

}  // namespace fuzz
