#include "authenticode/embed_io.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "authenticode/hash_ring.hpp"
#include "authenticode/locked_file_access.hpp"
#include "authenticode/verify.hpp"
#include "base/byte_reader.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/le.hpp"
#include "formats/cab.hpp"
#include "formats/cfb.hpp"
#include "formats/cfb_editor.hpp"
#include "formats/pe.hpp"
#include "formats/pe_checksum.hpp"
#include "platform/file_patch.hpp"

namespace tarvok {
namespace {

constexpr std::uint16_t kWinCertRevision = 0x0200;
constexpr std::uint16_t kWinCertTypePkcs7 = 0x0002;
constexpr std::uint64_t kCabHeaderWithReserve = cab::kHeaderWithReserve;

std::uint64_t padded_length(std::uint64_t n) {
  return n + (8 - n % 8) % 8;
}

Bytes padded(ByteView signature) {
  Bytes out(signature.begin(), signature.end());
  out.resize(padded_length(signature.size()), 0);
  return out;
}

Bytes u32_bytes(std::uint32_t v) {
  Bytes out;
  le::put_u32(out, v);
  return out;
}

void overlay(std::span<std::uint8_t> chunk, std::uint64_t pos, std::uint64_t at, ByteView patch) {
  for (std::size_t i = 0; i < patch.size(); ++i) {
    if (at + i >= pos && at + i < pos + chunk.size()) chunk[at + i - pos] = patch[i];
  }
}

// The SHA-256 of a file being rewritten front to back, taken from the bytes as they are written,
// with the patches that land later laid over them the way the PE checksum sees its table. The
// hashing runs on a thread of its own, beside the writes.
class WrittenFileHash {
 public:
  explicit WrittenFileHash(const std::vector<PatchWrite>& later) : later_(later) {}

  // The next bytes of the file, at `pos`.
  void add(std::uint64_t pos, ByteView bytes) {
    in_order_ = in_order_ && pos == length_;
    length_ += bytes.size();
    auto copy = [&](std::span<std::uint8_t> buffer,
                    HashRing::Pieces& pieces) -> Result<std::size_t> {
      const std::span<std::uint8_t> chunk = buffer.first(bytes.size());
      std::copy(bytes.begin(), bytes.end(), chunk.begin());
      for (const PatchWrite& w : later_) overlay(chunk, pos, w.offset, w.data);
      pieces.push_back(chunk);
      return chunk.size();
    };
    if (!bytes.empty()) (void)ring_.hand_over(bytes.size(), copy);
  }
  // None unless the bytes came in order and cover the whole final file.
  std::optional<FileSha256> finish(std::uint64_t final_length) {
    ring_.drain();
    if (!in_order_ || length_ != final_length) return std::nullopt;
    return FileSha256{final_length, encoding::hex(hasher_.front().finish())};
  }

 private:
  const std::vector<PatchWrite>& later_;
  std::vector<crypto::Hasher> hasher_ = one_sha256();
  HashRing ring_{hasher_, 3};
  std::uint64_t length_ = 0;
  bool in_order_ = true;

  static std::vector<crypto::Hasher> one_sha256() {
    std::vector<crypto::Hasher> out;
    out.emplace_back(DigestAlgorithm::Sha256);
    return out;
  }
};

Result<PeSigningLayout> pe_layout(const LockedFile& file) {
  TRY_CONTEXT(Bytes head, read_pe_signing_header(file), "解析 PE 头");
  TRY_CONTEXT(PeSigningLayout layout, locate_pe_headers(head, file.length()), "解析 PE 头");
  return layout;
}

Result<CabHeader> cab_header(const LockedFile& file, Bytes& prefix) {
  if (file.length() < kCabHeaderWithReserve) {
    return fail(fmt::format("CAB 文件过短 ({} 字节)", file.length()));
  }
  TRY_ASSIGN(prefix, read_file_prefix(file, kCabHeaderWithReserve));
  TRY_CONTEXT(CabHeader header, parse_cab_header(prefix, file.length()), "解析 CAB 头");
  return header;
}

// The certificate table's first entry, which holds our signature, and how many bytes follow it
// (from the 8-byte boundary where a next entry would start).
struct PeCertTable {
  Bytes first;  // the first entry's signature bytes
  std::uint64_t rest = 0;
};

Result<PeCertTable> read_pe_table(const LockedFile& file, const PeSigningLayout& layout) {
  const std::uint32_t size = layout.cert_table_size;
  if (size < 8) return fail(fmt::format("WIN_CERTIFICATE 过短 ({} 字节)", size));
  Bytes table(size);
  TRY(read_at(file, layout.cert_table_offset, table));
  const ByteReader r(table);
  TRY_ASSIGN(const std::uint32_t length, r.u32le(0));
  TRY_ASSIGN(const std::uint16_t revision, r.u16le(4));
  TRY_ASSIGN(const std::uint16_t type, r.u16le(6));
  if (length < 8 || length > size) {
    return fail(fmt::format("WIN_CERTIFICATE 长度非法: dwLength={}, 证书表={}", length, size));
  }
  if (revision != kWinCertRevision) {
    return fail(fmt::format("不支持的 WIN_CERTIFICATE 版本: {:#06x}", revision));
  }
  if (type != kWinCertTypePkcs7) {
    return fail(fmt::format("不支持的 WIN_CERTIFICATE 类型: {:#06x}", type));
  }
  const std::uint64_t next = std::min<std::uint64_t>(padded_length(length), size);
  return PeCertTable{Bytes(table.begin() + 8, table.begin() + length), size - next};
}

// Where the certificate table goes: after the image, or in place of a table already at its
// end, padded to 8 bytes; `end` is where the file is cut first.
struct PePlan {
  PeSigningLayout layout;
  std::uint64_t end = 0;
  std::uint64_t pad = 0;
};

// The directory entry holds the table's offset and size in 32 bits each, and the checksum adds
// the file's length in 32 bits: the signed file must end within 4 GiB.
Result<PePlan> pe_plan(const LockedFile& file, std::uint64_t signature_length) {
  PePlan plan;
  TRY_ASSIGN(plan.layout, pe_layout(file));
  plan.end = plan.layout.has_cert_table() ? plan.layout.cert_table_offset : file.length();
  plan.pad = (8 - plan.end % 8) % 8;
  if (plan.end + plan.pad + 8 > UINT32_MAX ||
      padded_length(signature_length) > UINT32_MAX - 8 - plan.end - plan.pad) {
    return fail("PE 证书表超出 4 GiB，无法写入");
  }
  return plan;
}

// The bytes of a file of `length` bytes from `offset` to its end.
std::uint64_t tail_from(std::uint64_t length, std::uint64_t offset) {
  return offset >= length ? 0 : length - offset;
}

// What a PE's write keeps: the old table (written over, then cut), the directory entry and the
// checksum; and the table it writes, with the same two fields.
PatchRoom pe_room(const PePlan& plan, std::uint64_t length, std::uint64_t signature_length) {
  constexpr std::uint64_t fields = 8 + 4;
  return {tail_from(length, plan.end) + fields,
          plan.pad + 8 + padded_length(signature_length) + fields};
}

// The certificate table goes after the image (or in place of the old table) with the
// directory entry and checksum to match. The checksum is taken over the file as it will be, so
// that nothing is written before every byte of the change is known.
Status write_pe(LockedFile& file, ByteView signature, FilePatch& patch) {
  RandomAccessFile& io = patch.file();
  TRY_ASSIGN(const PePlan plan, pe_plan(file, signature.size()));
  const PeSigningLayout& layout = plan.layout;
  const std::uint64_t end = plan.end;
  const std::uint64_t pad = plan.pad;
  const std::uint64_t entry_length = 8 + padded_length(signature.size());
  const std::uint64_t table_length = entry_length;
  Bytes tail(pad, 0);
  le::put_u32(tail, static_cast<std::uint32_t>(entry_length));
  le::put_u16(tail, kWinCertRevision);
  le::put_u16(tail, kWinCertTypePkcs7);
  tail.insert(tail.end(), signature.begin(), signature.end());
  tail.resize(pad + entry_length, 0);
  Bytes directory = u32_bytes(static_cast<std::uint32_t>(end + pad));
  le::put_u32(directory, static_cast<std::uint32_t>(table_length));

  const std::uint64_t final_length = end + tail.size();
  const Bytes zero(4, 0);
  PeChecksum sum;
  const std::uint64_t piece =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(final_length, 65536));
  for (std::uint64_t pos = 0; pos < final_length; pos += piece) {
    Bytes chunk(std::min(piece, final_length - pos));
    if (pos < end) {
      std::uint64_t from_file = std::min<std::uint64_t>(chunk.size(), end - pos);
      TRY(io.read_at(pos, std::span<std::uint8_t>(chunk.data(), from_file)));
    }
    overlay(chunk, pos, end, tail);
    overlay(chunk, pos, layout.cert_dir_offset, directory);
    overlay(chunk, pos, layout.checksum_offset, zero);
    sum.update(chunk);
  }
  TRY(patch.reserve(pe_room(plan, file.length(), signature.size())));
  TRY(patch.write(end, tail));
  TRY(patch.write(layout.cert_dir_offset, directory));
  TRY(patch.write(layout.checksum_offset, u32_bytes(sum.finish(final_length))));
  return patch.finish(final_length);
}

// What the writer needs of a cabinet before it writes, and all it refuses from the file alone;
// `area` is the signature's padded length.
struct CabPlan {
  CabHeader header;
  CabFolderTable table;  // without a reserve area only
  CabGrownFields grown;  // the same
};

Result<CabPlan> cab_plan(const LockedFile& file, std::uint64_t area) {
  CabPlan plan;
  Bytes prefix;
  TRY_ASSIGN(plan.header, cab_header(file, prefix));
  if (plan.header.has_reserve()) {
    if (area > UINT32_MAX - plan.header.signature_offset) {
      return fail("CAB 文件超出 4 GiB，无法写入签名");
    }
    return plan;
  }
  TRY_ASSIGN(Bytes first, read_leading_bytes(file, std::min<std::uint64_t>(file.length(), 65536)));
  TRY_ASSIGN(plan.table, read_cab_folder_table(file, std::move(first), plan.header));
  TRY_ASSIGN(plan.grown, grow_cab_fields(plan.table, plan.header, area));
  return plan;
}

// What a cabinet's write keeps. With a signature area: the length field and the old signature
// (written over, then cut). Without: the tail it moves and the header, the folders' offsets and
// the signature written over the moved tail and after it. The moved tail is kept once, as what
// it overwrote: the read-back checks the copy against it.
PatchRoom cab_room(const CabPlan& plan, std::uint64_t length, std::uint64_t signature_length) {
  const std::uint64_t area = padded_length(signature_length);
  if (plan.header.has_reserve())
    return {4 + tail_from(length, plan.header.signature_offset), 4 + area};
  const std::uint64_t starts = 4 * plan.grown.folder_starts.size();
  const std::uint64_t header = std::min<std::uint64_t>(length, kCabHeaderWithReserve);
  return {tail_from(length, cab::kFixedHeaderSize) + starts + header, area + starts + header};
}

// A cabinet without a reserve area gets one: 24 more header bytes, and every offset that points
// past them moved by 24. Everything from the cabinet names on moves back by those 24 bytes,
// streamed front to back; the new header and folder table follow.
Result<WrittenHash> write_cab_growing(const CabPlan& plan, ByteView signature, std::uint64_t length,
                                      FilePatch& patch) {
  const CabFolderTable& table = plan.table;
  const CabGrownFields& grown = plan.grown;
  const std::uint64_t size = plan.header.file_size;
  const auto sig_length = static_cast<std::uint32_t>(padded_length(signature.size()));
  const ByteView old(table.head);
  Bytes fixed(old.begin(), old.begin() + 8);
  le::put_u32(fixed, grown.cabinet_size);
  fixed.insert(fixed.end(), old.begin() + 12, old.begin() + 16);
  le::put_u32(fixed, grown.files_offset);
  fixed.insert(fixed.end(), old.begin() + 20, old.begin() + 30);
  le::put_u16(fixed, static_cast<std::uint16_t>(plan.header.flags | kCabReservePresent));
  fixed.insert(fixed.end(), old.begin() + 32, old.begin() + 36);
  for (std::uint8_t b : {0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}) fixed.push_back(b);
  le::put_u32(fixed, grown.signature_offset);
  le::put_u32(fixed, sig_length);
  fixed.resize(fixed.size() + 8, 0);
  std::vector<PatchWrite> starts;
  for (std::size_t i = 0; i < grown.folder_starts.size(); ++i) {
    const std::uint64_t at = table.start + cab::kFolderEntrySize * i;
    starts.push_back({at + cab::kReserveGrowth, u32_bytes(grown.folder_starts[i])});
  }

  TRY(patch.reserve(cab_room(plan, length, signature.size())));
  // The whole file goes by once here: its SHA-256 comes with it, in file order (the new header,
  // the moved bytes with the new folder offsets, the signature).
  WrittenFileHash hash(starts);
  hash.add(0, fixed);
  TRY(patch.shift_tail(cab::kFixedHeaderSize, cab::kReserveGrowth,
                       [&hash](std::uint64_t pos, ByteView bytes) { hash.add(pos, bytes); }));
  const Bytes area = padded(signature);
  TRY(patch.write(grown.signature_offset, area));
  hash.add(grown.signature_offset, area);
  for (const PatchWrite& w : starts) TRY(patch.write(w.offset, w.data));
  TRY(patch.write(0, fixed));
  const std::uint64_t final_length = size + cab::kReserveGrowth + sig_length;
  TRY(patch.finish(final_length));
  return hash.finish(final_length);
}

Result<WrittenHash> write_cab(LockedFile& file, ByteView signature, FilePatch& patch) {
  TRY_ASSIGN(const CabPlan plan, cab_plan(file, padded_length(signature.size())));
  if (!plan.header.has_reserve()) return write_cab_growing(plan, signature, file.length(), patch);
  const CabHeader& header = plan.header;
  const auto sig_length = static_cast<std::uint32_t>(padded_length(signature.size()));
  TRY(patch.reserve(cab_room(plan, file.length(), signature.size())));
  TRY(patch.write(cab::kSignatureLength, u32_bytes(sig_length)));
  TRY(patch.write(header.signature_offset, padded(signature)));
  TRY(patch.finish(std::uint64_t{header.signature_offset} + sig_length));
  return WrittenHash{};
}

// The writer's edit of a package, made in the editor's memory: the two signature streams go,
// the new one comes. Both names must be free for a stream or hold one.
Status edit_msi_signature(cfb::Editor& editor, ByteView signature) {
  for (std::string_view name : {kMsiSignatureStream, kMsiSignatureExStream}) {
    const std::string path = msi_stream_path(name);
    if (!editor.exists(path)) continue;
    TRY_ASSIGN(const bool stream, editor.is_stream(path));
    if (!stream) {
      return fail(
          fmt::format("MSI 根目录下的 \\005{} 是存储而不是流，无法写入签名", name.substr(1)));
    }
    TRY(editor.remove(path));
  }
  return editor.write(msi_stream_path(kMsiSignatureStream), signature);
}

Status write_msi(const LockedFile& file, ByteView signature, FilePatch& patch) {
  TRY_CONTEXT(cfb::Editor editor, cfb::Editor::open(patch.file()),
              fmt::format("打开 MSI {}", file.path()));
  TRY(edit_msi_signature(editor, signature));
  return editor.flush(patch);
}

// Catalogs are written whole: everything of the old file is kept, and the signature.
PatchRoom cat_room(std::uint64_t length, std::uint64_t signature_length) {
  return {length, signature_length};
}

Status write_cat(const LockedFile& file, ByteView signature, FilePatch& patch) {
  TRY(patch.reserve(cat_room(file.length(), signature.size())));
  TRY(patch.write(0, signature));
  return patch.finish(signature.size());
}

Result<std::optional<Bytes>> read_pe(const LockedFile& file) {
  TRY_ASSIGN(PeSigningLayout layout, pe_layout(file));
  if (!layout.has_cert_table()) return std::nullopt;
  TRY_ASSIGN(PeCertTable table, read_pe_table(file, layout));
  return std::move(table.first);
}

Result<std::optional<Bytes>> read_cab(const LockedFile& file) {
  Bytes prefix;
  TRY_ASSIGN(CabHeader header, cab_header(file, prefix));
  if (!header.has_reserve() || header.signature_length == 0) return std::nullopt;
  Bytes out(header.signature_length);
  TRY(read_at(file, header.signature_offset, out));
  return out;
}

Result<std::optional<Bytes>> read_msi(const LockedFile& file) {
  LockedFileSource source(file);
  TRY_CONTEXT(cfb::Reader reader, cfb::Reader::open(source),
              fmt::format("打开 MSI {}", file.path()));
  auto entry = reader.find(msi_stream_path(kMsiSignatureStream));
  if (!entry) return std::nullopt;
  TRY_CONTEXT(Bytes signature, reader.read_stream(*entry),
              fmt::format("打开 MSI 签名流 {}", file.path()));
  return signature;
}

Result<std::optional<Bytes>> read_cat(const LockedFile& file) {
  TRY_CONTEXT(Bytes whole, read_whole_file(file), "读取 CAT 文件");
  if (whole.empty()) return std::nullopt;
  return whole;
}

}  // namespace

UndoOptions undo_beside(const LockedFile& file) {
  UndoOptions undo;
  undo.spill_dir = std::filesystem::path(file.path()).parent_path();
  if (undo.spill_dir.empty()) undo.spill_dir = ".";
  return undo;
}

Result<WrittenHash> write_signature(LockedFile& file, ByteView signature, SignFormat format) {
  LockedFileAccess io(file);
  return write_signature(file, signature, format, io);
}

Result<WrittenHash> write_signature(LockedFile& file, ByteView signature, SignFormat format,
                                    RandomAccessFile& io) {
  return write_signature(file, signature, format, io, undo_beside(file));
}

Result<WrittenHash> write_signature(LockedFile& file, ByteView signature, SignFormat format,
                                    RandomAccessFile& io, const UndoOptions& undo) {
  FilePatch patch(io, undo);
  return write_signature(file, signature, format, patch);
}

Result<WrittenHash> write_signature(LockedFile& file, ByteView signature, SignFormat format,
                                    FilePatch& patch) {
  if (signature.empty()) return fail("签名数据为空");
  switch (format) {
    case SignFormat::Pe:
      TRY(write_pe(file, signature, patch));
      return WrittenHash{};
    case SignFormat::Cab:
      return write_cab(file, signature, patch);
    case SignFormat::Msi:
      TRY(write_msi(file, signature, patch));
      return WrittenHash{};
    case SignFormat::Cat:
      TRY(write_cat(file, signature, patch));
      return WrittenHash{};
  }
  return fail(fmt::format("未知的签名格式: {}", static_cast<int>(format)));
}

Status check_signature_writable(LockedFile& file, SignFormat format) {
  // Whatever the service answers, its signature is no shorter than this. The writer's own plan
  // refuses what it would, and tells the room its undo takes beside the file.
  TRY_ASSIGN(const PatchRoom room,
             signature_patch_room(file, format, kShortestVerifiableSignature));
  if (format == SignFormat::Msi) {
    LockedFileAccess io(file);
    TRY_CONTEXT(cfb::Editor editor, cfb::Editor::open(io), fmt::format("打开 MSI {}", file.path()));
    // The edit stays in the editor's memory: nothing is flushed.
    TRY(edit_msi_signature(editor, ByteView{}));
  }
  return check_spill_room(room, undo_beside(file));
}

Result<PatchRoom> signature_patch_room(LockedFile& file, SignFormat format,
                                       std::uint64_t signature_length) {
  switch (format) {
    case SignFormat::Pe: {
      TRY_ASSIGN(const PePlan plan, pe_plan(file, signature_length));
      return pe_room(plan, file.length(), signature_length);
    }
    case SignFormat::Cab: {
      TRY_ASSIGN(const CabPlan plan, cab_plan(file, padded_length(signature_length)));
      return cab_room(plan, file.length(), signature_length);
    }
    case SignFormat::Msi:
      // The editor keeps the sectors its edit changes, which it knows once the edit is made: the
      // directory, the allocation tables and the streams' own, a few of each.
      return PatchRoom{};
    case SignFormat::Cat:
      return cat_room(file.length(), signature_length);
  }
  return fail(fmt::format("未知的签名格式: {}", static_cast<int>(format)));
}

Result<std::optional<Bytes>> read_existing_signature(const LockedFile& file, SignFormat format) {
  switch (format) {
    case SignFormat::Pe:
      return read_pe(file);
    case SignFormat::Cab:
      return read_cab(file);
    case SignFormat::Msi:
      return read_msi(file);
    case SignFormat::Cat:
      return read_cat(file);
  }
  return fail(fmt::format("未知的签名格式: {}", static_cast<int>(format)));
}

Status check_single_certificate_entry(const LockedFile& file, SignFormat format) {
  if (format != SignFormat::Pe) return {};
  TRY_ASSIGN(PeSigningLayout layout, pe_layout(file));
  if (!layout.has_cert_table()) return {};
  TRY_ASSIGN(PeCertTable table, read_pe_table(file, layout));
  if (table.rest == 0) return {};
  return fail(fmt::format("PE 证书表在第一个条目之后还有 {} 字节，其他校验程序会认为证书表已损坏",
                          table.rest));
}

Result<bool> msi_has_extended_signature(const LockedFile& file) {
  LockedFileSource source(file);
  TRY_CONTEXT(cfb::Reader reader, cfb::Reader::open(source),
              fmt::format("打开 MSI {}", file.path()));
  return reader.find(msi_stream_path(kMsiSignatureExStream)).has_value();
}

}  // namespace tarvok
