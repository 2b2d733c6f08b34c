#include "web/blocking_pool.h"

#include "pelk_common/log.h"

namespace pelk::web {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(job));
  // Start a thread when the idle ones cannot take every queued job.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker_loop(); });
    return;
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t BlockingPool::busy() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    // run_blocking catches for its callers; this is the wall for jobs posted directly.
    try {
      job();
    } catch (const std::exception& error) {
      logger().error("A blocking job failed: {}.", escape_controls(error.what()));
    } catch (...) {
      logger().error("A blocking job failed.");
    }
    lock.lock();
    --running_;
  }
}

}  // namespace pelk::web
