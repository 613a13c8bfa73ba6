// Authenticode digest of a large PE (a small image plus an overlay, about 1 GiB by default)
// against the raw hashing speed of the same algorithms on an in-memory buffer, measured in the
// same run. Prints a table of ratios at the end and the cost of the combined runs against the
// slowest single algorithm. TARVOK_BENCH_MIB sets the overlay size.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "authenticode/digest.hpp"
#include "base/crypto.hpp"
#include "formats/pe_checksum.hpp"
#include "pe_fixture.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

struct AlgorithmSet {
  const char* name;
  std::vector<DigestAlgorithm> ids;
};

// The single runs come first: the cost ratios at the end compare the sets with them.
const std::vector<AlgorithmSet> kSets = {
    {"sha1", {DigestAlgorithm::Sha1}},
    {"sha256", {DigestAlgorithm::Sha256}},
    {"sha384", {DigestAlgorithm::Sha384}},
    {"sha512", {DigestAlgorithm::Sha512}},
    {"sha1+sha256", {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256}},
    {"all four",
     {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256, DigestAlgorithm::Sha384,
      DigestAlgorithm::Sha512}},
};

Bytes pattern_block() {
  Bytes block(kMiB);
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i < block.size(); i += 8) {
    const std::uint64_t v = rng();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8,
                block.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return block;
}

std::string make_big_pe(const std::string& dir, std::size_t overlay_mib) {
  const std::string path = dir + "/big.exe";
  std::ofstream out(path, std::ios::binary);
  const Bytes image = test::build_pe(test::simple_pe(true));
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  const Bytes block = pattern_block();
  for (std::size_t i = 0; i < overlay_mib; ++i) {
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
  }
  return path;
}

std::string g_path;
std::uint64_t g_size = 0;

void raw_hashing(benchmark::State& state, const AlgorithmSet* set) {
  const Bytes buffer = [] {
    Bytes b;
    const Bytes block = pattern_block();
    for (int i = 0; i < 64; ++i) b.insert(b.end(), block.begin(), block.end());
    return b;
  }();
  for (auto _ : state) {
    std::vector<crypto::Hasher> hashers;
    for (DigestAlgorithm id : set->ids) hashers.emplace_back(id);
    for (std::size_t pos = 0; pos < buffer.size(); pos += kMiB) {
      for (auto& h : hashers) h.update(ByteView(buffer.data() + pos, kMiB));
    }
    for (auto& h : hashers) benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void digest_pe_file(benchmark::State& state, const AlgorithmSet* set) {
  for (auto _ : state) {
    auto file = open_locked_file(g_path);
    if (!file) {
      state.SkipWithError(file.error().text().c_str());
      return;
    }
    auto digests = digest_pe(*file, set->ids);
    if (!digests) {
      state.SkipWithError(digests.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(digests->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size));
}

void checksum_buffer(benchmark::State& state) {
  Bytes buffer;
  const Bytes block = pattern_block();
  for (int i = 0; i < 64; ++i) buffer.insert(buffer.end(), block.begin(), block.end());
  for (auto _ : state) {
    PeChecksum sum;
    sum.update(buffer);
    benchmark::DoNotOptimize(sum.finish(buffer.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// Keeps the best bytes-per-second of every benchmark for the ratio table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration) continue;
      double& best = speed[run.run_name.function_name];
      best = std::max(best, static_cast<double>(it->second));
    }
  }
  std::map<std::string, double> speed;
};

long max_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace
}  // namespace tarvok

int main(int argc, char** argv) {
  using namespace tarvok;
  const char* mib_env = std::getenv("TARVOK_BENCH_MIB");
  const std::size_t overlay_mib = mib_env != nullptr ? std::stoul(mib_env) : 1024;
  char tmpl[] = "/tmp/tarvok-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  g_path = make_big_pe(dir, overlay_mib);
  g_size = fs::file_size(g_path);

  for (const auto& set : kSets) {
    benchmark::RegisterBenchmark((std::string("raw/") + set.name).c_str(), raw_hashing, &set)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark((std::string("digest_pe/") + set.name).c_str(), digest_pe_file,
                                 &set)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()  // the hashers beyond the first and the reader run on other threads
        ->Iterations(1)
        ->Repetitions(3);
  }
  benchmark::RegisterBenchmark("checksum/buffer", checksum_buffer)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  const long rss_before = max_rss_mib();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\nfile %.0f MiB; peak RSS %ld MiB (before the runs %ld MiB)\n",
              static_cast<double>(g_size) / kMiB, max_rss_mib(), rss_before);
  std::printf("%-12s %12s %12s %7s\n", "algorithms", "ours MiB/s", "raw MiB/s", "ratio");
  for (const auto& set : kSets) {
    const double ours = collector.speed["digest_pe/" + std::string(set.name)] / kMiB;
    const double raw = collector.speed["raw/" + std::string(set.name)] / kMiB;
    std::printf("%-12s %12.0f %12.0f %7.2f\n", set.name, ours, raw, raw > 0 ? ours / raw : 0.0);
  }
  // Costs of a whole-file digest against its slowest single algorithm (goals: all four at most
  // 1.15, sha1+sha256 at most 1.00 of sha256 alone).
  auto cost = [&](const char* name) {
    const double speed = collector.speed["digest_pe/" + std::string(name)];
    return speed > 0 ? 1.0 / speed : 0.0;
  };
  const double slowest = std::max({cost("sha1"), cost("sha256"), cost("sha384"), cost("sha512")});
  if (slowest > 0) {
    std::printf("all four / slowest alone %.2f; sha1+sha256 / sha256 alone %.2f\n",
                cost("all four") / slowest, cost("sha1+sha256") / cost("sha256"));
  }
  std::printf("checksum pass %0.f MiB/s (SHA-256 raw %0.f MiB/s)\n",
              collector.speed["checksum/buffer"] / kMiB, collector.speed["raw/sha256"] / kMiB);
  fs::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
