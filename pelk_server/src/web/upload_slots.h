#pragma once
// The streamed uploads in flight, bounded: each one writes its body to disk as it arrives, so
// without a bound the connections together could fill the disk before any body is checked. A
// request takes a slot before its body is read and gives it back once it has been answered.
// Thread-safe.

#include <atomic>
#include <cstddef>

namespace pelk::web {

class UploadSlots;

// One upload's slot; the default-constructed one holds none. Gives the slot back when it goes.
class UploadSlot {
 public:
  UploadSlot() = default;
  UploadSlot(UploadSlot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  UploadSlot& operator=(UploadSlot&& other) noexcept;
  ~UploadSlot() { release(); }

  bool held() const { return owner_ != nullptr; }

 private:
  friend class UploadSlots;
  explicit UploadSlot(UploadSlots* owner) : owner_(owner) {}
  void release();

  UploadSlots* owner_ = nullptr;
};

class UploadSlots {
 public:
  explicit UploadSlots(std::size_t limit) : limit_(limit) {}
  UploadSlots(const UploadSlots&) = delete;
  UploadSlots& operator=(const UploadSlots&) = delete;

  // A held slot, or an empty one when `limit` uploads are already in flight.
  [[nodiscard]] UploadSlot try_acquire();
  std::size_t in_use() const { return in_use_; }
  std::size_t limit() const { return limit_; }

 private:
  friend class UploadSlot;

  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
};

}  // namespace pelk::web
