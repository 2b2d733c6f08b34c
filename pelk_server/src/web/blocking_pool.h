#pragma once
// The pool of threads for blocking work (disk-bound handlers). Threads are started on demand, up
// to `max_threads`, and then reused; work beyond that waits in a queue. Network threads hand a
// job to the pool and resume the connection when the job's result comes back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelk::web {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // runs the queued jobs to the end, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);

  // Jobs queued or running.
  std::size_t busy() const;
  // Jobs waiting for a thread.
  std::size_t queued() const;

 private:
  void worker_loop();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// Runs `job` (which must not throw) on the pool and resumes the awaiting coroutine on its own
// executor with the job's result.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> run_blocking(BlockingPool& pool, Job job) {
  using Result = std::invoke_result_t<Job&>;
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [&pool, executor](auto handler, Job job) {
        pool.post([handler = std::move(handler), job = std::move(job), executor]() mutable {
          Result result = job();
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace pelk::web
