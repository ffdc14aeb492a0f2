#include "core/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarvilo {

namespace {

constexpr size_t kMaxThreads = 512;
constexpr auto kIdleRetire = std::chrono::seconds(10);

// Threads are detached and the pool lives for the whole process, so no
// thread ever outlives the state it waits on.
struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;

  void worker() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      bool woke = wake.wait_for(lock, kIdleRetire, [&] { return !queue.empty(); });
      --idle;
      if (!woke) {
        --threads;
        return;
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its own failures; a stray exception must not end the thread.
      }
      lock.lock();
    }
  }

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex);
    queue.push_back(std::move(job));
    if (idle >= queue.size() || threads >= kMaxThreads) {
      wake.notify_one();
      return;
    }
    ++threads;
    lock.unlock();
    std::thread([this] { worker(); }).detach();
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: detached workers may still use it at exit
  return *p;
}

}  // namespace

void spawn_blocking(std::function<void()> job) { pool().submit(std::move(job)); }

}  // namespace tarvilo
