#pragma once
// The pool of threads for blocking work (disk-bound handlers). Threads are started on demand, up
// to `max_threads`, and then reused; work beyond that waits in a queue. Network threads hand a
// job to the pool and resume the connection when the job's result comes back. An exception that
// escapes a job is caught: it never ends a pool thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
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

// A job that threw instead of returning: what the exception said.
struct JobFailure {
  std::string what;
};

// Runs `job`, turning an exception it throws into a JobFailure; never throws itself.
template <class Job>
std::expected<std::invoke_result_t<Job&>, JobFailure> run_catching(Job& job) noexcept {
  try {
    return job();
  } catch (const std::exception& error) {
    try {
      return std::unexpected(JobFailure{error.what()});
    } catch (...) {
      return std::unexpected(JobFailure{});  // no memory even for the message
    }
  } catch (...) {
    return std::unexpected(JobFailure{});
  }
}

// Runs `job` on the pool and resumes the awaiting coroutine on its own executor with the job's
// result, or with a JobFailure when the job threw (std::bad_alloc while opening an upload, say):
// an exception ends the request that ran it, never the pool's thread or the process.
template <class Job>
boost::asio::awaitable<std::expected<std::invoke_result_t<Job&>, JobFailure>> run_blocking(BlockingPool& pool,
                                                                                           Job job) {
  using Result = std::expected<std::invoke_result_t<Job&>, JobFailure>;
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result)>(
      [&pool, executor](auto handler, Job job) {
        pool.post([handler = std::move(handler), job = std::move(job), executor]() mutable {
          Result result = run_catching(job);
          boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace pelk::web
