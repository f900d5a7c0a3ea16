#include "task-transfer/node/companion_observers.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace orvel::transfer_node {

std::shared_ptr<ByteAdmission> ByteAdmission::create(std::uint64_t capacity) {
  return std::shared_ptr<ByteAdmission>(new ByteAdmission(std::max<std::uint64_t>(capacity, 1)));
}

bool ByteAdmission::try_take(std::uint64_t n) {
  std::uint64_t seen = used_.load();
  for (;;) {
    if (n > std::numeric_limits<std::uint64_t>::max() - seen || seen + n > capacity_) return false;
    if (used_.compare_exchange_weak(seen, seen + n)) return true;
  }
}

ByteAdmissionPermit::ByteAdmissionPermit(ByteAdmissionPermit&& other) noexcept
    : admission_(std::move(other.admission_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteAdmissionPermit& ByteAdmissionPermit::operator=(ByteAdmissionPermit&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::move(other.admission_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

std::optional<ByteAdmissionPermit> ByteAdmissionPermit::reserve(const std::shared_ptr<ByteAdmission>& admission,
                                                                std::uint64_t n) {
  if (!admission->try_take(n)) return std::nullopt;
  ByteAdmissionPermit permit;
  permit.admission_ = admission;
  permit.bytes_ = n;
  return permit;
}

std::expected<void, transfer_protocol::TransferError> ByteAdmissionPermit::grow(
    const std::shared_ptr<ByteAdmission>& admission, std::uint64_t n) {
  if (!admission_) admission_ = admission;
  if (!admission_->try_take(n)) {
    return std::unexpected(
        transfer_protocol::TransferError::Protocol{"companion decode byte admission is unavailable"});
  }
  bytes_ += n;
  return {};
}

void ByteAdmissionPermit::shrink(std::uint64_t n) {
  n = std::min(n, bytes_);
  if (admission_) admission_->give_back(n);
  bytes_ -= n;
}

void ByteAdmissionPermit::release() {
  if (admission_ && bytes_ > 0) admission_->give_back(bytes_);
  bytes_ = 0;
  admission_.reset();
}

}  // namespace orvel::transfer_node
