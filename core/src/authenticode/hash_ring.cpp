/*
 * Spreads one input over several hashers. The caller fills ring slots through hand_over, stream or
 * lend, and publish() raises the shared sequence number published_. Each thread in run() hashes
 * the slots in sequence and raises its own count in done_. The slowest count decides which slot
 * the caller may fill again, so every count and the stop flag are used under mutex_, with one
 * condition variable for each direction. Without threads, publish() hashes on the spot and keeps
 * every count equal to published_.
 */
#include "authenticode/hash_ring.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace tarvok {

// A depth of 0 still yields one slot. If a thread fails to start, the threads already running are
// stopped and joined before the ring falls back to the caller's thread.
HashRing::HashRing(std::vector<crypto::Hasher>& hashers, std::size_t depth,
                   const rt::StartThread& start)
    : hashers_(hashers), slots_(std::max<std::size_t>(depth, 1)), done_(hashers.size(), 0) {
  threads_.reserve(hashers_.size());
  for (std::size_t i = 0; i < hashers_.size(); ++i) {
    auto thread = start([this, i] { run(i); });
    if (!thread) {
      log::warn("tarvok_core::digest", "摘要线程启动失败（已启动 {} 个），改为单线程计算: {}",
                threads_.size(), thread.error().text());
      stop_threads();
      on_caller_ = true;
      return;
    }
    threads_.push_back(std::move(*thread));
  }
}

HashRing::~HashRing() {
  stop_threads();
}

void HashRing::stop_threads() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  published_cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

// With no hashers nothing holds a slot back, so everything published counts as released and no
// wait blocks.
std::uint64_t HashRing::released() const {
  if (done_.empty()) return published_;
  return *std::min_element(done_.begin(), done_.end());
}

HashRing::Slot& HashRing::acquire() {
  std::unique_lock lock(mutex_);
  // Waits while every slot is in use. With 3 slots, published_ at 5 and the slowest hasher at 2,
  // slot 5 % 3 = 2 is the one that hasher has yet to hash, so the caller waits for it.
  released_cv_.wait(lock, [&] { return published_ - released() < slots_.size(); });
  Slot& slot = slots_[published_ % slots_.size()];
  slot.pieces.clear();
  return slot;
}

void HashRing::publish() {
  if (on_caller_) {
    const Pieces& pieces = slots_[published_ % slots_.size()].pieces;
    for (crypto::Hasher& hasher : hashers_) {
      for (ByteView piece : pieces) hasher.update(piece);
    }
    std::lock_guard lock(mutex_);
    ++published_;
    for (std::uint64_t& done : done_) ++done;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++published_;
  }
  published_cv_.notify_all();
}

void HashRing::wait_until_released(std::uint64_t count) {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [&] { return released() >= count; });
}

Result<std::size_t> HashRing::hand_over(std::size_t chunk, const Fill& fill) {
  Slot& slot = acquire();
  // The buffer only grows; a smaller chunk reuses the larger buffer.
  if (slot.capacity < chunk) {
    // Never zero-filled: the fill overwrites what it hands over.
    slot.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    slot.capacity = chunk;
  }
  TRY_ASSIGN(const std::size_t read,
             fill(std::span<std::uint8_t>(slot.buffer.get(), chunk), slot.pieces));
  // A read of 0 publishes nothing, so the next acquire takes the same slot again.
  if (read > 0) publish();
  return read;
}

void HashRing::drain() {
  wait_until_released(published_);
}

Status HashRing::stream(std::size_t chunk, const Fill& fill) {
  for (;;) {
    auto read = hand_over(chunk, fill);
    if (!read || *read == 0) {
      // Drains on failure too, so the hashers are done with every published slot before the error
      // is returned.
      drain();
      if (!read) return fail(std::move(read.error()));
      return {};
    }
  }
}

void HashRing::lend(ByteView bytes) {
  Slot& slot = acquire();
  slot.pieces.push_back(bytes);
  publish();
  // The pieces point at the caller's bytes, which may be gone once this returns, hence the wait.
  wait_until_released(published_);
}

void HashRing::run(std::size_t index) {
  crypto::Hasher& hasher = hashers_[index];
  for (;;) {
    const Pieces* pieces = nullptr;
    {
      std::unique_lock lock(mutex_);
      // After stop_ is set, a hasher still hashes every slot already published before it returns.
      published_cv_.wait(lock, [&] { return stop_ || done_[index] < published_; });
      if (done_[index] == published_) return;  // stopped with nothing left
      pieces = &slots_[done_[index] % slots_.size()].pieces;
    }
    // The slot stays as it is until this hasher, among others, has released it.
    for (ByteView piece : *pieces) hasher.update(piece);
    {
      std::lock_guard lock(mutex_);
      ++done_[index];
    }
    released_cv_.notify_all();
  }
}

}  // namespace tarvok
