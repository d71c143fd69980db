#pragma once
// A mutex that remembers a holder that left by an exception: the lock is then
// "broken". Each user decides what a broken lock means (skip the change, or
// read anyway); the guard tells.
#include <exception>
#include <mutex>

namespace nebu::rt {

template <class T>
class PoisonableMutex {
 public:
  PoisonableMutex() = default;
  explicit PoisonableMutex(T v) : value_(std::move(v)) {}

  class Guard {
   public:
    Guard(Guard&&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_.poisoned_ = true;
    }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& o)
        : owner_(o), lk_(o.m_), exceptions_at_lock_(std::uncaught_exceptions()), was_poisoned_(o.poisoned_) {}
    PoisonableMutex& owner_;
    std::unique_lock<std::mutex> lk_;
    int exceptions_at_lock_;
    bool was_poisoned_;
  };

  Guard lock() { return Guard(*this); }

  bool is_poisoned() const {
    std::lock_guard lk(m_);
    return poisoned_;
  }

  // For tests and for the rare holder that fails without an exception.
  void poison() {
    std::lock_guard lk(m_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex m_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace nebu::rt
