// Inputs and timings of bench/installer_ratio.py, which compares the installer lister with its
// peers.
//   installer_inputs inno OUT FILES FILLER_MIB   a synthetic Inno Setup installer with FILES file
//                                                 entries and FILLER_MIB of random data after it
//   installer_inputs scan FILE RUNS               median milliseconds of the failure report over
//                                                 the mapped file
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/fd_io.hpp"
#include "inno_synth/synth.hpp"
#include "lister/failure_report.hpp"
#include "platform/read_window.hpp"

namespace {

namespace synth = tarvok::test::inno_synth;

// Builds a version 6 Unicode setup with one language and FILES entries, each tied to its own data
// record through location. It then appends FILLER_MIB of seeded pseudo-random bytes to reach the
// wanted size, and returns 0 as the exit status.
int make_inno(const std::string& out, unsigned files, unsigned filler_mib) {
  synth::SynthSetup s;
  s.version.a = 6;
  s.version.b = 0;
  s.version.c = 0;
  s.version.unicode = true;
  s.app_name = "Bench App";
  s.compression = 3;
  s.languages.push_back({});
  for (unsigned i = 0; i < files; ++i) {
    synth::SynthFile f;
    f.source = "";
    // Destinations spread over 40 folders, so file 41 goes to dir1\file41.dll.
    f.destination = "{app}\\dir" + std::to_string(i % 40) + "\\file" + std::to_string(i) + ".dll";
    f.location = i;
    s.files.push_back(f);
    synth::SynthData d;
    d.file_size = 60000 + i;
    d.chunk_offset = 0;
    // Records start 60000 apart in chunk 0, and each declares a chunk_size of files*30000. With 4
    // files, the starts are 0, 60000, 120000 and 180000, and every chunk_size is 120000.
    d.offset_in_chunk = static_cast<std::uint64_t>(i) * 60000;
    d.chunk_size = static_cast<std::uint64_t>(files) * 30000;
    d.timestamp = 132000000000000000ULL + i;
    d.flags = {"CHUNK_COMPRESSED"};
    s.data.push_back(d);
  }
  tarvok::Bytes installer = synth::installer(s);
  // The fixed seed keeps the filler identical from run to run.
  std::mt19937_64 random(1);
  const std::size_t filler = static_cast<std::size_t>(filler_mib) * 1024 * 1024;
  installer.reserve(installer.size() + filler);
  // Each draw gives eight bytes, low byte first, and the k bound stops exactly at filler.
  for (std::size_t i = 0; i < filler; i += 8) {
    const std::uint64_t r = random();
    for (std::size_t k = 0; k < 8 && i + k < filler; ++k)
      installer.push_back(static_cast<std::uint8_t>(r >> (8 * k)));
  }
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(installer.data()),
             static_cast<std::streamsize>(installer.size()));
  return 0;
}

// The failure report reads the file through its window, as the lister does.
class FdSource final : public tarvok::RandomAccess {
 public:
  // Does not own the descriptor; scan closes it after all the runs.
  FdSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  tarvok::Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return tarvok::read_all_at(fd_, offset, out);
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// Times RUNS builds of the failure report, each with a fresh ReadWindow over the same source, and
// prints the median in milliseconds.
int scan(const std::string& path, unsigned runs) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  // The size is taken once, by seeking to the end.
  const off_t length = ::lseek(fd, 0, SEEK_END);
  const FdSource source(fd, static_cast<std::uint64_t>(length));
  std::vector<double> times;
  // Summing the report sizes gives each build a use, and a total of zero makes the exit status 1.
  std::size_t sink = 0;
  for (unsigned i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    tarvok::ReadWindow window(source);
    sink += tarvok::lister::build_failure_report(window, "Inno", "NSIS").size();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ::close(fd);
  // This is the upper median: with 4 runs, index 2, the third smallest.
  std::sort(times.begin(), times.end());
  std::printf("%.3f\n", times[times.size() / 2]);
  return sink == 0 ? 1 : 0;
}

}  // namespace

// Dispatches on the first word and the exact argument count; anything else prints the usage and
// returns 2. A non-numeric count throws from std::stoul.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "inno")
    return make_inno(args[1], static_cast<unsigned>(std::stoul(args[2])),
                     static_cast<unsigned>(std::stoul(args[3])));
  if (args.size() == 3 && args[0] == "scan")
    return scan(args[1], static_cast<unsigned>(std::stoul(args[2])));
  std::fputs("usage: installer_inputs inno OUT FILES FILLER_MIB | scan FILE RUNS\n", stderr);
  return 2;
}
