#pragma once
// Property checks inside fuzz targets: a broken property ends the run like a crash, so libFuzzer
// keeps the input that broke it.

#include <string_view>

namespace fuzz {

[[noreturn]] void fail(std::string_view property);

inline void check(bool holds, std::string_view property) {
  if (!holds) fail(property);
}

}  // namespace fuzz
