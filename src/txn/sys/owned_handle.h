#pragma once
// An owned handle given out by one of the system interfaces: it holds the implementation's own
// value (a Win32 HANDLE, a fake's table index) and gives it back to the interface that opened it
// when dropped, so every handle is closed on every path. Move-only.
//
// The owning interface declares `friend class OwnedHandle<Self>;` and a protected
// `virtual void close(std::uintptr_t value)`.

#include <cstdint>
#include <utility>

namespace txn::sys {

template <class Owner>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(Owner* owner, std::uintptr_t value) : owner_(owner), value_(value) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), value_(std::exchange(other.value_, 0)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      owner_ = std::exchange(other.owner_, nullptr);
      value_ = std::exchange(other.value_, 0);
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }

  bool valid() const { return owner_ != nullptr; }
  explicit operator bool() const { return valid(); }
  // The implementation's own value (a HANDLE for Win32, a table index for a fake).
  std::uintptr_t value() const { return value_; }
  void reset() {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->close(value_);
    value_ = 0;
  }
  // Gives the value up without closing it, for an interface call that ends the handle itself.
  std::uintptr_t release() {
    owner_ = nullptr;
    return std::exchange(value_, 0);
  }

 private:
  Owner* owner_ = nullptr;
  std::uintptr_t value_ = 0;
};

}  // namespace txn::sys
