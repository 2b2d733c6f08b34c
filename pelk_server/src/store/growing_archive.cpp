#include "store/growing_archive.h"

#include "metrics/server_metrics.h"

#include <unistd.h>

#include <cerrno>
#include <map>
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
  if (!error && !dropped_ && keep()) writer_.store();
  // Later pulls find the named archive, or pack anew; readers of this one read on from the file.
  unregister();
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = error;
  }
  grown_.notify_all();
  ticket_ = PackTicket();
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
