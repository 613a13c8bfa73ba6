// A file taken through a signature's whole way: prepared, a signature written into it, read back,
// and prepared again. Whatever a file holds, a write that succeeds must leave the signature where
// the read-back finds it and every digested byte as it was; a write that fails must leave the
// file as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "authenticode/embed_io.hpp"
#include "authenticode/locked_file_access.hpp"
#include "authenticode/prepare.hpp"
#include "platform/file_patch.hpp"
#include "unit_cpu_bound.hpp"
#include "work_file.hpp"

namespace {

using namespace tarvok;
using fuzz::contents;
using fuzz::put;

[[noreturn]] void found(const char* what, const std::string& detail = {}) {
  fuzz::found("fuzz_embed", what, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarvok::fuzz::UnitCpuBound cpu_bound;
  if (size > 1 << 20) return 0;
  const std::string& path = fuzz::work_path();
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
