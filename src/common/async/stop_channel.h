#pragma once
// A channel of capacity 1 whose message carries no data. The sending end lives on another thread
// (the service control handler): a send never waits and never fails visibly. The receiving end is
// used by tasks on the scheduler; a received message and a closed channel both mean stop.

#include <memory>
#include <mutex>
#include <optional>

#include "common/async/asio.h"

namespace common::async {

class StopChannel {
  struct Shared {
    std::mutex mutex;
    bool message = false;
    bool closed = false;
    std::optional<Executor> executor;          // set once the receiver is bound to a scheduler
    std::shared_ptr<asio::steady_timer> wake;  // cancelled to wake the receiver
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&& other) {
      if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Puts one message into the channel; false when it was full or closed.
    bool try_send();
    // Closes the channel from the sending side.
    void release();

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&& other) {
      if (this != &other) {
        unbind();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // The scheduler may be gone after the receiver: later sends must not touch it.
    ~Receiver() { unbind(); }

    // Binds the receiver to the scheduler that will wait on it.
    void bind(const Executor& executor);
    // Forgets the scheduler; call before the scheduler is destroyed.
    void unbind();
    // Waits for a message or the channel's close; takes the message. Honours cancellation
    // (returns false when cancelled before a message arrived).
    Awaitable<bool> receive();
    // Takes a waiting message without waiting.
    bool try_receive();

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> create() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace common::async
