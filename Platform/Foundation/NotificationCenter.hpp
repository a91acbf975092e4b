#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/Dictionary.hpp"

namespace platform {

// One posted notification. `sender` identifies the poster (compare it, never
// dereference it); it may be null.
struct Notification {
  std::string name;
  Dictionary userInfo = Dictionary::object();
  const void* sender = nullptr;
};

// The process-wide notification board: a component observes a name and every
// post of that name, from any sender, calls its callback. The shared center is
// the platform's default one (application life cycle, the engine's own
// notifications); tests may also construct private centers.
//
// A post calls the observers synchronously on the posting thread, in the order
// they were added, over a snapshot taken when the post starts; an observer
// removed during a post (by itself or by another observer on the same thread)
// is not called after its removal. Every operation is safe from any thread. No
// lock of the center is held while a callback runs, so a callback may observe,
// remove and post again.
class NotificationCenter {
 public:
  using Callback = std::function<void(const Notification&)>;

  // An observation. Destroying the token (or calling `reset`) removes it; a
  // token outliving its center is harmless. Move-only.
  class Token {
   public:
    Token() = default;
    ~Token();
    Token(Token&& other) noexcept;
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // True while the observation is registered.
    bool isActive() const;
    // Removes the observation; harmless when already removed. Safe from any
    // thread; a post already running on another thread may still be inside
    // the callback when this returns.
    void reset();

   private:
    friend class NotificationCenter;
    struct State;
    Token(std::weak_ptr<State> center, uint64_t id);

    std::weak_ptr<State> center_;
    uint64_t id_ = 0;
  };

  // The default center; created on first use, never destroyed.
  static NotificationCenter& shared();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Calls `callback` for every later post of `name` by any sender. An empty
  // name or callback answers an inactive token and registers nothing. Keep the
  // token as long as the observation should last.
  [[nodiscard]] Token addObserver(const std::string& name, Callback callback);
  // Same as `token.reset()`.
  void removeObserver(Token& token);

  // Calls every observer of `name` on this thread before returning.
  void post(const std::string& name, const Dictionary& userInfo = Dictionary::object(),
            const void* sender = nullptr);

  // Number of live observations of `name`, for tests.
  size_t observerCount(const std::string& name) const;

  // Test helper: drops every observation (as in a new process). Tokens held
  // elsewhere become inactive.
  void removeAllObservers();

 private:
  std::shared_ptr<Token::State> state_;
};

}  // namespace platform
