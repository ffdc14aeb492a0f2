// A mutex that remembers a holder failed: a lock held while an exception
// unwinds becomes poisoned and later lockers get kPoisonedLock instead of
// silently seeing half-updated state.
#pragma once
#include <exception>
#include <mutex>
#include <optional>

#include "core/errors.h"
#include "core/result.h"

namespace tarvilo {

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Poisonable& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Marks the lock poisoned explicitly (a failure that did not throw).
    void poison() { owner_->poisoned_ = true; }

   private:
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Poisonable() = default;
  explicit Poisonable(T v) : value_(std::move(v)) {}

  // The lock, or kPoisonedLock when a holder failed.
  Result<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return fail(std::string(texts::kPoisonedLock));
    return g;
  }
  // The lock whatever its state: for the operations that must still work on a
  // broken lock (releasing guards, cancelling).
  Guard lock_ignoring_poison() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

struct Unit {};
using PoisonableMutex = Poisonable<Unit>;

}  // namespace tarvilo
