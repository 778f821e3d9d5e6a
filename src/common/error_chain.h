#pragma once
// An error with a chain of context texts. The text form is the outermost text only; the debug
// form lists the whole chain.

#include <string>
#include <vector>

namespace common {

class ErrorChain {
 public:
  ErrorChain() = default;
  explicit ErrorChain(std::string root) { texts_.push_back(std::move(root)); }

  // Adds an outer context text.
  ErrorChain& context(std::string text) {
    texts_.push_back(std::move(text));
    return *this;
  }
  std::string text() const { return texts_.empty() ? std::string() : texts_.back(); }
  std::string debug() const;
  const std::vector<std::string>& chain() const { return texts_; }

 private:
  std::vector<std::string> texts_;  // innermost first
};

}  // namespace common
