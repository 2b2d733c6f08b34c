#include "store/growing_archive.h"

#include "metrics/server_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <vector>

namespace pelk::store {
namespace {

// Archives being packed in this process, by package directory and version. Weak: an archive goes
// when its pack and its last reader are done.
std::map<std::string, std::weak_ptr<GrowingArchive>>& growing_archives() {
  static std::map<std::string, std::weak_ptr<GrowingArchive>> archives;
  return archives;
}

}  // namespace

// The threads of packs under way. Made after the registry (the first pack joins it first), so
// destroyed before it at exit: the packs still running are stopped and waited for.
class PackThreads {
 public:
  static PackThreads& instance() {
    static PackThreads threads;
    return threads;
  }

  ~PackThreads() {
    std::lock_guard lock(mutex_);
    for (auto& pack : running_) {
      if (auto archive = pack.archive.lock()) archive->abandon();
    }
    for (auto& pack : running_) pack.thread.join();
  }

  void start(const std::shared_ptr<GrowingArchive>& archive, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Packs that have ended are joined here, so that the list stays as short as the packs running.
    std::erase_if(running_, [](Running& pack) {
      if (!*pack.done) return false;
      pack.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(Running{std::thread([work = std::move(work), done] {
                                 work();
                                 *done = true;
                               }),
                               archive, done});
  }

 private:
  struct Running {
    std::thread thread;
    std::weak_ptr<GrowingArchive> archive;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Running> running_;
};

void GrowingArchive::start_pack(std::shared_ptr<GrowingArchive> archive, std::string root, PackOptions options,
                                std::function<bool()> keep) {
  PackThreads::instance().start(archive, [archive = std::move(archive), root = std::move(root), options,
                                          keep = std::move(keep)] { archive->pack(root, options, keep); });
}

std::mutex& GrowingArchive::registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<GrowingArchive> GrowingArchive::registered(const std::string& key) {
  auto& archives = growing_archives();
  auto found = archives.find(key);
  if (found == archives.end()) return nullptr;
  if (auto archive = found->second.lock()) return archive;
  archives.erase(found);
  return nullptr;
}

void GrowingArchive::register_archive(const std::shared_ptr<GrowingArchive>& archive) {
  growing_archives()[archive->key_] = archive;
}

void GrowingArchive::unregister() {
  std::lock_guard lock(registry_mutex());
  auto& archives = growing_archives();
  auto found = archives.find(key_);
  if (found != archives.end() && found->second.lock().get() == this) archives.erase(found);
}

GrowingArchive::GrowingArchive(std::string key, CacheWriter writer, PackTicket ticket)
    : key_(std::move(key)), writer_(std::move(writer)), ticket_(std::move(ticket)), reader_(writer_.open_for_reading()) {}

void GrowingArchive::append(const char* data, std::size_t size) {
  writer_.write(data, size);
  if (writer_.dropped()) {
    // Readers must let go of the file too, or its blocks stay taken until they end.
    dropped_ = true;
    {
      std::unique_lock guard(reader_guard_);
      reader_ = FileDescriptor();
    }
    grown_.notify_all();
    return;
  }
  metrics::bytes_packed(size);
  {
    std::lock_guard lock(mutex_);
    size_ += size;
  }
  grown_.notify_all();
}

void GrowingArchive::pack(const std::string& root, PackOptions options, const std::function<bool()>& keep) {
  options.stop = &dropped_;
  std::error_code error = pack_directory(root, [this](const char* data, std::size_t size) -> std::error_code {
    append(data, size);
    return {};
  }, options);
  if (dropped_) error = {};  // the readers pack for themselves
  // Readers are done before the archive is flushed: naming it is the cache's business, not theirs.
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = error;
  }
  grown_.notify_all();
  if (!error && !dropped_ && keep()) writer_.store();
  // Later pulls find the named archive, or pack anew; readers of this one read on from the file.
  unregister();
  ticket_ = PackTicket();
}

std::optional<CachedArchive> GrowingArchive::completed() {
  std::uint64_t size = 0;
  {
    std::lock_guard lock(mutex_);
    if (!finished_ || error_ || dropped_) return std::nullopt;
    size = size_;
  }
  std::shared_lock guard(reader_guard_);
  if (!reader_.valid()) return std::nullopt;
  const std::string self = "/proc/self/fd/" + std::to_string(reader_.get());
  FileDescriptor file(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  return CachedArchive{std::move(file), size};
}

std::error_code GrowingArchive::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

GrowingArchive::ReadEnd GrowingArchive::stream_to(const PackSink& sink, std::uint64_t& sent,
                                                  const std::atomic<bool>* stop) {
  std::vector<char> buffer(kPackPieceSize);
  for (;;) {
    std::uint64_t available = 0;
    {
      std::unique_lock lock(mutex_);
      // Woken by each piece; the timeout only bounds how late a reader sees `stop`.
      grown_.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return size_ > sent || finished_ || dropped_ || (stop != nullptr && *stop);
      });
      if (dropped_) return ReadEnd::dropped;
      if (stop != nullptr && *stop) return ReadEnd::stopped;
      if (size_ == sent && finished_) return error_ ? ReadEnd::failed : ReadEnd::complete;
      available = size_ - sent;
    }
    while (available > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(available, buffer.size()));
      ssize_t got = 0;
      {
        std::shared_lock guard(reader_guard_);
        if (!reader_.valid()) return ReadEnd::dropped;
        got = ::pread(reader_.get(), buffer.data(), want, static_cast<off_t>(sent));
      }
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return dropped_ ? ReadEnd::dropped : ReadEnd::failed;
      if (sink(buffer.data(), static_cast<std::size_t>(got))) return ReadEnd::stopped;
      sent += static_cast<std::uint64_t>(got);
      available -= static_cast<std::uint64_t>(got);
    }
  }
}

}  // namespace pelk::store
