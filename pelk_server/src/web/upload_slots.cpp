#include "web/upload_slots.h"

namespace pelk::web {

UploadSlot& UploadSlot::operator=(UploadSlot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void UploadSlot::release() {
  if (owner_ != nullptr) owner_->in_use_.fetch_sub(1);
  owner_ = nullptr;
}

UploadSlot UploadSlots::try_acquire() {
  std::size_t current = in_use_.load();
  do {
    if (current >= limit_) return UploadSlot{};
  } while (!in_use_.compare_exchange_weak(current, current + 1));
  return UploadSlot{this};
}

}  // namespace pelk::web
