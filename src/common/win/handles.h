#pragma once
// Owned Windows handles: each closes what it holds when dropped and cannot be copied.

#include <windows.h>

#include <utility>

namespace common::win {

template <class Traits>
class Owned {
 public:
  using Value = typename Traits::Value;

  Owned() = default;
  explicit Owned(Value value) : value_(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, Traits::empty())) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, Traits::empty()));
    return *this;
  }
  ~Owned() { reset(); }

  Value get() const { return value_; }
  bool valid() const { return Traits::is_valid(value_); }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  Value release() { return std::exchange(value_, Traits::empty()); }
  void reset(Value value = Traits::empty()) {
    if (Traits::is_valid(value_)) Traits::close(value_);
    value_ = value;
  }
  // For out-parameters of platform calls: closes the current value first.
  Value* put() {
    reset();
    return &value_;
  }

 private:
  Value value_ = Traits::empty();
};

struct KernelHandleTraits {
  using Value = HANDLE;
  static Value empty() { return nullptr; }
  static bool is_valid(Value v) { return v != nullptr && v != INVALID_HANDLE_VALUE; }
  static void close(Value v) { ::CloseHandle(v); }
};

struct ServiceHandleTraits {
  using Value = SC_HANDLE;
  static Value empty() { return nullptr; }
  static bool is_valid(Value v) { return v != nullptr; }
  static void close(Value v) { ::CloseServiceHandle(v); }
};

struct RegistryKeyTraits {
  using Value = HKEY;
  static Value empty() { return nullptr; }
  static bool is_valid(Value v) { return v != nullptr; }
  static void close(Value v) { ::RegCloseKey(v); }
};

struct LocalMemoryTraits {
  using Value = HLOCAL;
  static Value empty() { return nullptr; }
  static bool is_valid(Value v) { return v != nullptr; }
  static void close(Value v) { ::LocalFree(v); }
};

// A kernel object handle (file, process, thread, event, pipe, mutex).
using UniqueHandle = Owned<KernelHandleTraits>;
// A service control manager or service handle.
using ServiceHandle = Owned<ServiceHandleTraits>;
// An open registry key.
using RegistryKey = Owned<RegistryKeyTraits>;

// A job object. Jobs are created with kill-on-close where children must not outlive the owner,
// so dropping the handle ends every process in the job.
class JobHandle : public Owned<KernelHandleTraits> {
 public:
  using Owned::Owned;
};

// Memory the platform allocated with LocalAlloc (security descriptors, SIDs from conversions).
template <class T>
class LocalMemory {
 public:
  LocalMemory() = default;
  explicit LocalMemory(T* p) : memory_(static_cast<HLOCAL>(p)) {}
  T* get() const { return static_cast<T*>(memory_.get()); }
  T** put() { return reinterpret_cast<T**>(memory_.put()); }
  bool valid() const { return memory_.valid(); }
  explicit operator bool() const { return valid(); }

 private:
  Owned<LocalMemoryTraits> memory_;
};

}  // namespace common::win
