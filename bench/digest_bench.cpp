// Authenticode digest of a large PE (a small image plus an overlay, 256 MiB by default) against
// the raw hashing speed of the same algorithms on an in-memory buffer. The file digests run in
// paired rounds, every set once per round in turn, so that each ratio compares runs made under
// the same load; the machine's load average is printed with them. TARVOK_BENCH_MIB sets the
// overlay size, TARVOK_BENCH_ROUNDS the number of rounds (default 7).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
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

// Wall time of one whole-file digest: the hashers and the reader run on other threads.
double digest_seconds(const AlgorithmSet& set) {
  auto file = open_locked_file(g_path);
  if (!file) throw std::runtime_error(file.error().text());
  const auto start = std::chrono::steady_clock::now();
  auto digests = digest_pe(*file, set.ids);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!digests) throw std::runtime_error(digests.error().text());
  benchmark::DoNotOptimize(digests->data());
  return took.count();
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every round digests the file once with each set, in turn; a ratio is taken within a round.
struct PairedRounds {
  std::map<std::string, double> best;  // seconds
  std::vector<double> pair_ratio;      // sha1+sha256 / sha256 alone
  std::vector<double> four_ratio;      // all four / slowest single of the round
  double load_before = 0;
  double load_after = 0;
};

PairedRounds run_paired(int rounds) {
  PairedRounds out;
  out.load_before = load_average();
  for (const auto& set : kSets) digest_seconds(set);  // warm the page cache
  for (int r = 0; r < std::max(rounds, 1); ++r) {
    std::map<std::string, double> t;
    // Every other round runs the sets backwards, so that no set always follows the same one.
    std::vector<const AlgorithmSet*> order;
    for (const auto& set : kSets) order.push_back(&set);
    if (r % 2 == 1) std::reverse(order.begin(), order.end());
    for (const AlgorithmSet* set_ptr : order) {
      const AlgorithmSet& set = *set_ptr;
      t[set.name] = digest_seconds(set);
      double& best = out.best[set.name];
      best = best == 0 ? t[set.name] : std::min(best, t[set.name]);
    }
    const double slowest = std::max({t["sha1"], t["sha256"], t["sha384"], t["sha512"]});
    out.pair_ratio.push_back(t["sha1+sha256"] / t["sha256"]);
    out.four_ratio.push_back(t["all four"] / slowest);
  }
  out.load_after = load_average();
  return out;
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
  const std::size_t overlay_mib = mib_env != nullptr ? std::stoul(mib_env) : 256;
  char tmpl[] = "/tmp/tarvok-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  g_path = make_big_pe(dir, overlay_mib);
  g_size = fs::file_size(g_path);

  for (const auto& set : kSets) {
    benchmark::RegisterBenchmark((std::string("raw/") + set.name).c_str(), raw_hashing, &set)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  benchmark::RegisterBenchmark("checksum/buffer", checksum_buffer)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  // The file digests first, so that the peak memory is theirs and not the in-memory buffers'.
  const long rss_before = max_rss_mib();
  const char* rounds_env = std::getenv("TARVOK_BENCH_ROUNDS");
  PairedRounds paired;
  try {
    paired = run_paired(rounds_env != nullptr ? std::stoi(rounds_env) : 7);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "digest of %s failed: %s\n", g_path.c_str(), e.what());
    fs::remove_all(dir);
    return 1;
  }
  const long rss_digests = max_rss_mib();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\nfile %.0f MiB; peak RSS of the file digests %ld MiB (before them %ld MiB)\n",
              static_cast<double>(g_size) / kMiB, rss_digests, rss_before);
  std::printf("%-12s %12s %12s %7s\n", "algorithms", "ours MiB/s", "raw MiB/s", "ratio");
  for (const auto& set : kSets) {
    const double best = paired.best.at(set.name);
    const double ours = best > 0 ? static_cast<double>(g_size) / best / kMiB : 0.0;
    const double raw = collector.speed["raw/" + std::string(set.name)] / kMiB;
    std::printf("%-12s %12.0f %12.0f %7.2f\n", set.name, ours, raw, raw > 0 ? ours / raw : 0.0);
  }
  // Costs of a whole-file digest against its slowest single algorithm, the median of the
  // rounds' own ratios (goals: sha1+sha256 at most 1.02 of sha256 alone, all four at most 1.05
  // of the slowest alone, on an idle machine).
  const auto spread = [](const std::vector<double>& v) {
    return std::pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  const auto [pair_lo, pair_hi] = spread(paired.pair_ratio);
  const auto [four_lo, four_hi] = spread(paired.four_ratio);
  std::printf("%zu paired rounds, load average %.1f before, %.1f after (%ld CPUs)\n",
              paired.pair_ratio.size(), paired.load_before, paired.load_after,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("sha1+sha256 / sha256 alone   %.3f (rounds %.3f-%.3f)\n", median(paired.pair_ratio),
              pair_lo, pair_hi);
  std::printf("all four / slowest alone     %.3f (rounds %.3f-%.3f)\n", median(paired.four_ratio),
              four_lo, four_hi);
  std::printf("checksum pass %0.f MiB/s (SHA-256 raw %0.f MiB/s)\n",
              collector.speed["checksum/buffer"] / kMiB, collector.speed["raw/sha256"] / kMiB);
  fs::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
