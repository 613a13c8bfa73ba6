// A file taken through a signature's whole way: prepared, a signature written into it, read back,
// and prepared again. Whatever a file holds, a write that succeeds must leave the signature where
// the read-back finds it and every digested byte as it was; a write that fails must leave the
// file as it was.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "authenticode/embed_io.hpp"
#include "authenticode/locked_file_access.hpp"
#include "authenticode/prepare.hpp"
#include "platform/file_patch.hpp"

namespace {

using namespace tarvok;

[[noreturn]] void found(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz_embed: %s %s\n", what, detail.c_str());
  std::abort();
}

// One file for the whole run, rewritten for each input.
const std::string& work_path() {
  static const std::string path = [] {
    char dir[] = "/tmp/fuzz-embed-XXXXXX";
    if (::mkdtemp(dir) == nullptr) found("no work folder");
    return std::string(dir) + "/f";
  }();
  return path;
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    found("cannot write the work file");
  }
}

Bytes contents(const std::string& path) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) found("cannot read the work file");
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
    out.insert(out.end(), buffer, buffer + n);
  }
  std::fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  const std::string& path = work_path();
  put(path, data, size);
  const DigestAlgorithm ids[] = {DigestAlgorithm::Sha256};
  auto first = lock_and_prepare_file(path, ids);
  // A catalog is replaced by its signature: nothing of it is left to compare.
  if (!first || first->format == SignFormat::Cat) return 0;

  // Signatures on both sides of the mini-stream cutoff of a package.
  Bytes signature(100 + size % 5000);
  for (std::size_t i = 0; i < signature.size(); ++i) {
    signature[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  DigestList digests;
  {
    PreparedFile prepared = std::move(*first);  // closed at the end of this block
    LockedFileAccess io(prepared.file);
    FilePatch patch(io);
    auto written = write_signature(prepared.file, signature, prepared.format, patch);
    if (!written) {
      if (contents(path) != Bytes(data, data + size)) found("a failed write changed the file");
      return 0;
    }
    auto back = read_existing_signature(prepared.file, prepared.format);
    if (!back || !*back) {
      found("the written signature is not read back", back ? "" : back.error().text());
    }
    // PE and cabinet areas are padded to 8 bytes with zeros.
    const Bytes& got = **back;
    const auto pad =
        got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), signature.size()));
    if (got.size() < signature.size() || !std::equal(got.begin(), pad, signature.begin()) ||
        std::any_of(pad, got.end(), [](std::uint8_t b) { return b != 0; })) {
      found("the signature read back differs from the one written");
    }
    digests = std::move(prepared.digests);
  }

  auto again = lock_and_prepare_file(path, ids);
  if (!again) found("the signed file no longer prepares:", again.error().text());
  if (again->digests != digests) found("the write changed digested content");
  return 0;
}
