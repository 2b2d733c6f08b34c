#include "snapshot_api.h"

#include "archive/extract.h"
#include "archive/pack.h"
#include "model.h"
#include "pelk_common/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace pelk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUploadTempPrefix = ".upload-";
constexpr std::string_view kStagingPrefix = ".repo-staging-";
constexpr std::string_view kOldTreePrefix = ".repo-old-";

web::Response internal_error() { return to_plain_response(ApiError::internal()); }

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// An advisory lock on a package directory, held for the life of the object. flock locks belong to
// the open file, so two requests of one process exclude each other as two processes do.
class PackageLock {
 public:
  enum class Mode { shared, exclusive };

  static std::optional<PackageLock> acquire(const std::string& directory, Mode mode) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int result;
    do {
      result = ::flock(fd, mode == Mode::shared ? LOCK_SH : LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return PackageLock(fd);
  }

  PackageLock(PackageLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PackageLock& operator=(PackageLock&&) = delete;
  ~PackageLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit PackageLock(int fd) : fd_(fd) {}
  int fd_;
};

// Removes a tree without following links; directories whose bits forbid listing are opened up first.
void remove_tree(const fs::path& path) {
  std::error_code error;
  if (fs::remove_all(path, error) != static_cast<std::uintmax_t>(-1) && !error) return;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, error);
  fs::remove_all(path, error);
}

// A directory beside `repo` that is removed when the object goes, unless it was moved into place.
class StagingDirectory {
 public:
  static std::optional<StagingDirectory> create(const std::string& package_directory) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string path = join_path(package_directory, std::string(kStagingPrefix) + random_suffix());
      if (::mkdir(path.c_str(), 0777) == 0) return StagingDirectory(std::move(path));
      if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
  }
  StagingDirectory(StagingDirectory&& other) noexcept
      : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}
  StagingDirectory& operator=(StagingDirectory&&) = delete;
  ~StagingDirectory() {
    if (owned_) remove_tree(path_);
  }
  const std::string& path() const { return path_; }
  void release() { owned_ = false; }

 private:
  explicit StagingDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool owned_ = true;
};

// The body of a push, written into a temporary file of the package directory while it arrives.
// It becomes upload.tar.gz only under the package lock; a body that never gets there is removed.
class PushUploadSink final : public web::UploadSink {
 public:
  static std::expected<std::unique_ptr<PushUploadSink>, std::error_code> create(const std::string& package_directory) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string path = join_path(package_directory, std::string(kUploadTempPrefix) + random_suffix());
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return std::unique_ptr<PushUploadSink>(new PushUploadSink(std::move(path), fd));
      if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return std::unexpected(std::error_code(EEXIST, std::system_category()));
  }

  ~PushUploadSink() override {
    close_file();
    if (!committed_) ::unlink(temp_path_.c_str());
  }

  std::error_code write(const char* data, std::size_t size) override {
    while (size > 0) {
      ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return {errno, std::system_category()};
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  }

  // Moves the received bytes to `upload_path`, replacing an earlier upload.
  std::error_code commit(const std::string& upload_path) {
    close_file();
    if (::rename(temp_path_.c_str(), upload_path.c_str()) != 0) return {errno, std::system_category()};
    committed_ = true;
    return {};
  }

 private:
  PushUploadSink(std::string temp_path, int fd) : temp_path_(std::move(temp_path)), fd_(fd) {}
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string temp_path_;
  int fd_;
  bool committed_ = false;
};

// Staging directories left behind by a push that died; only called under the exclusive lock.
void remove_abandoned_trees(const std::string& package_directory) {
  std::error_code error;
  std::vector<fs::path> abandoned;
  for (const auto& entry : fs::directory_iterator(package_directory, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(kStagingPrefix) || name.starts_with(kOldTreePrefix)) abandoned.push_back(entry.path());
  }
  for (const auto& path : abandoned) remove_tree(path);
}

bool has_valid_config(const std::string& snapshot) {
  std::ifstream in(join_path(snapshot, "Pelk.toml"), std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  return parse_pelk_config(text.str()).has_value();
}

// Puts `staging` in place of `snapshot` in one step, so that readers see the old tree or the new
// one. Afterwards `staging` names the old tree (or nothing when there was none).
bool swap_into_place(StagingDirectory& staging, const std::string& snapshot, const std::string& package_directory) {
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, snapshot.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == ENOENT) {  // no previous snapshot
    if (::rename(staging.path().c_str(), snapshot.c_str()) != 0) return false;
    staging.release();
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without an exchange: two renames, with the old tree parked beside.
  std::string old_tree = join_path(package_directory, std::string(kOldTreePrefix) + random_suffix());
  if (::rename(snapshot.c_str(), old_tree.c_str()) != 0) return false;
  if (::rename(staging.path().c_str(), snapshot.c_str()) != 0) {
    ::rename(old_tree.c_str(), snapshot.c_str());
    return false;
  }
  staging.release();
  remove_tree(old_tree);
  return true;
}

web::Outcome push_tarball(web::RequestContext& context, const ArchiveLimits& limits) {
  const std::string& name = context.params.segment("name");
  if (!is_valid_package_name(name) || !context.upload) return internal_error();
  auto* sink = dynamic_cast<PushUploadSink*>(context.upload->sink.get());
  if (sink == nullptr) return internal_error();

  const std::string package_directory = package_dir(name);
  auto lock = PackageLock::acquire(package_directory, PackageLock::Mode::exclusive);
  if (!lock) return internal_error();
  const std::string upload = upload_path(name);
  if (sink->commit(upload)) return internal_error();
  if (context.upload->exceeded_limit) return to_plain_response(ApiError::bad_request("Incomplete upload"));
  if (context.upload->error) return internal_error();

  remove_abandoned_trees(package_directory);
  auto staging = StagingDirectory::create(package_directory);
  if (!staging) return internal_error();
  if (!extract_tarball(upload, staging->path(), limits)) return internal_error();
  if (!has_valid_config(staging->path())) return internal_error();
  if (!swap_into_place(*staging, snapshot_dir(name), package_directory)) return internal_error();
  staging.reset();  // removes the previous tree

  auto package = load_package(name, SnapshotEntries::checked);
  if (!package) return to_plain_response(package.error());
  ::unlink(upload.c_str());  // a leftover upload file does no harm
  return web::Response::empty();
}

}  // namespace

std::variant<std::unique_ptr<web::UploadSink>, web::Outcome> open_push_upload(const web::RequestHeader&,
                                                                              const web::RouteParams& params) {
  const std::string& name = params.segment("name");
  if (!is_valid_package_name(name)) return web::Outcome{internal_error()};
  auto sink = PushUploadSink::create(package_dir(name));
  if (!sink) return web::Outcome{internal_error()};
  return std::unique_ptr<web::UploadSink>(std::move(*sink));
}

web::Handler make_push_tarball(ArchiveLimits limits) {
  return [limits](web::RequestContext& context) -> web::Outcome { return push_tarball(context, limits); };
}

web::Outcome pull_tarball(web::RequestContext& context) {
  const std::string& name = context.params.segment("name");
  auto not_found = [&] {
    return to_json_response(ApiError::not_found(fmt::format("repo with name {} does not exist", name)));
  };
  // Held while loading and walking, so that a push cannot swap the tree under the walk.
  auto lock = is_valid_package_name(name) ? PackageLock::acquire(package_dir(name), PackageLock::Mode::shared)
                                          : std::optional<PackageLock>{};
  if (!load_package(name, SnapshotEntries::checked)) return not_found();
  if (!is_valid_package_name(name)) return to_json_response(ApiError::internal());
  auto archive = pack_directory(snapshot_dir(name));
  if (!archive) return to_json_response(ApiError::internal());
  web::Response response;
  response.content_type = "application/octet-stream";
  response.body = std::move(*archive);
  return response;
}

}  // namespace pelk
