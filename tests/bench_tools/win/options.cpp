/*
 * Turns the arguments from index `first` onward into a map of "--key value" pairs, then answers
 * lookups as text, unsigned or real values, using the caller's fallback when a key is absent.
 */
#include "tests/bench_tools/win/options.h"

#include <cwchar>

namespace bench_tools::win {

std::optional<Options> Options::parse(int argc, wchar_t** argv, int first) {
  Options options;
  for (int i = first; i < argc; i += 2) {
    const std::wstring key = argv[i];
    // An argument without the "--" prefix, or a key with no value after it, rejects the whole
    // command line. When a key is repeated, its last value wins.
    if (key.rfind(L"--", 0) != 0 || i + 1 >= argc) return std::nullopt;
    options.values_[key.substr(2)] = argv[i + 1];
  }
  return options;
}

std::wstring Options::text(const std::wstring& key, const std::wstring& fallback) const {
  const auto it = values_.find(key);
  return it == values_.end() ? fallback : it->second;
}

std::uint64_t Options::number(const std::wstring& key, std::uint64_t fallback) const {
  const auto it = values_.find(key);
  // Only leading decimal digits are parsed: "250ms" gives 250, and "abc" gives 0 rather than the
  // fallback.
  return it == values_.end() ? fallback : std::wcstoull(it->second.c_str(), nullptr, 10);
}

double Options::real(const std::wstring& key, double fallback) const {
  const auto it = values_.find(key);
  return it == values_.end() ? fallback : std::wcstod(it->second.c_str(), nullptr);
}

}  // namespace bench_tools::win
