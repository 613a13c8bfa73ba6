#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace tarvok {

// Feeds the same bytes to several hashers, each on a thread of its own and at its own pace: the
// input goes through a ring of buffers, every hasher keeps its own position in it, and a buffer
// is filled again only once the last hasher is done with it. A fast hasher runs ahead of a slow
// one by up to the ring's depth instead of waiting for it after every buffer.
class HashRing {
 public:
  // Which bytes of a filled buffer to hash, in order; views into that buffer.
  using Pieces = std::vector<ByteView>;
  // Reads the next bytes of an input into the buffer and adds the parts to hash to `pieces`;
  // returns how many bytes it read, 0 at the end of the input.
  using Fill = std::function<Result<std::size_t>(std::span<std::uint8_t>, Pieces&)>;

  // The hashers must outlive the ring and are touched by nobody else while it has work. When not
  // every hasher's thread can be started, the ring hashes on the caller's thread instead: slower,
  // same digests.
  HashRing(std::vector<crypto::Hasher>& hashers, std::size_t depth,
           const rt::StartThread& start = rt::start_system_thread);
  ~HashRing();
  HashRing(const HashRing&) = delete;
  HashRing& operator=(const HashRing&) = delete;

  // Runs `fill` on the calling thread into buffers of `chunk` bytes until it reports the end or
  // fails, while the hashers work through what it has read; returns once they are done with all
  // of it. Between calls the hashers are idle and the caller may use them directly.
  Status stream(std::size_t chunk, const Fill& fill);
  // Runs `fill` once into a free buffer of `chunk` bytes and hands what it read over to the
  // hashers without waiting for them; returns what `fill` returned. drain() waits for them.
  Result<std::size_t> hand_over(std::size_t chunk, const Fill& fill);
  // Returns once every hasher is done with everything handed over.
  void drain();
  // Hashes bytes the caller owns; returns once every hasher is done with them.
  void lend(ByteView bytes);

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
    Pieces pieces;
  };

  // The slot for the next sequence number, once the hashers no longer need it.
  Slot& acquire();
  void publish();
  void wait_until_released(std::uint64_t count);
  std::uint64_t released() const;  // under mutex_
  void run(std::size_t index);
  void stop_threads();

  std::vector<crypto::Hasher>& hashers_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable published_cv_;
  std::condition_variable released_cv_;
  std::uint64_t published_ = 0;      // slots handed to the hashers so far
  std::vector<std::uint64_t> done_;  // per hasher: slots it has hashed
  bool stop_ = false;
  std::vector<std::thread> threads_;
  bool on_caller_ = false;  // no threads: publish() hashes the slot itself
};

}  // namespace tarvok
