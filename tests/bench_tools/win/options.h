#pragma once
// The load client's command line: a command followed by "--key value" pairs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace bench_tools::win {

class Options {
 public:
  // Nothing when an argument is not a "--key value" pair.
  static std::optional<Options> parse(int argc, wchar_t** argv, int first);

  std::wstring text(const std::wstring& key, const std::wstring& fallback = L"") const;
  std::uint64_t number(const std::wstring& key, std::uint64_t fallback) const;
  double real(const std::wstring& key, double fallback) const;
  bool has(const std::wstring& key) const { return values_.contains(key); }

 private:
  std::map<std::wstring, std::wstring> values_;
};

}  // namespace bench_tools::win
