// Loaded by the page's web process before the page. Its allocator hands memory back to the
// system 0.3 s after it empties, and the page of a sign run empties and fills it again all the
// time: every hand-back is a TLB shoot-down on each core the process ran on, and on a loaded
// machine those cost the page's main thread more than its own work. Empty memory is kept for
// ten seconds instead, so it goes back after a run, not during it.

#include <dlfcn.h>

#include <cstdint>

namespace {

// Nanoseconds; only the value this allocator is known to start with is changed, so a version
// where the name means something else is left alone.
constexpr std::int64_t kStockDelay = 300'000'000;
constexpr std::int64_t kDelay = 10'000'000'000;

}  // namespace

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(void*) {
  auto* delay = static_cast<std::int64_t*>(dlsym(RTLD_DEFAULT, "pas_scavenger_max_epoch_delta"));
  if (delay == nullptr) return;
  // The allocator's own thread reads it.
  if (__atomic_load_n(delay, __ATOMIC_RELAXED) == kStockDelay)
    __atomic_store_n(delay, kDelay, __ATOMIC_RELAXED);
}
