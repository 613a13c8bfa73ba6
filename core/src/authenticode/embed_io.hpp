#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "authenticode/digest.hpp"
#include "authenticode/msi_streams.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "formats/file_kind.hpp"
#include "platform/file_patch.hpp"
#include "platform/locked_file.hpp"
#include "platform/random_access.hpp"

namespace tarvok {

// The size and SHA-256 of the file a write left, where the write saw every byte of it go by (a
// cabinet that grows its signature area is rewritten whole); none otherwise.
using WrittenHash = std::optional<FileSha256>;

// Writes the signature where the format keeps it, replacing any signature already there. All or
// nothing: when a write fails, the file is put back as it was before the call (and no hash comes
// back).
Result<WrittenHash> write_signature(LockedFile& file, ByteView signature, SignFormat format);
// The same, with every write and truncation going through `io`, a view of the same file (tests
// pass one that fails part-way), and the overwritten bytes kept as `undo` says (by default
// beside the file, see undo_beside).
Result<WrittenHash> write_signature(LockedFile& file, ByteView signature, SignFormat format,
                                    RandomAccessFile& io);
Result<WrittenHash> write_signature(LockedFile& file, ByteView signature, SignFormat format,
                                    RandomAccessFile& io, const UndoOptions& undo);
// The same, through a patch of a view of the same file that the caller holds: until it is
// dropped, revert() on it puts the file back as it was before the write.
Result<WrittenHash> write_signature(LockedFile& file, ByteView signature, SignFormat format,
                                    FilePatch& patch);
// Refuses, before anything is written or asked for, what write_signature would refuse from the
// file alone, through the same checks: a 32-bit field or offset that even the shortest signature
// the verifier accepts would move past 4 GiB, a signature stream's name held by something else, a
// file too damaged to edit, a folder without the room free that the write's undo takes there.
Status check_signature_writable(LockedFile& file, SignFormat format);
// Overwritten bytes beyond a few MiB wait in a private file in the folder of the file itself; a
// write whose overwritten bytes can be kept neither in memory nor there is refused whole.
UndoOptions undo_beside(const LockedFile& file);
// What write_signature keeps until the written file is checked, for a signature of
// `signature_length` bytes: the writer reserves it before its first write. A package's edit
// keeps only the few sectors it changes, reserved by the editor itself; none is counted here.
Result<PatchRoom> signature_patch_room(LockedFile& file, SignFormat format,
                                       std::uint64_t signature_length);

// The signature the file carries (a PE's first certificate-table entry), or none when it has
// none.
Result<std::optional<Bytes>> read_existing_signature(const LockedFile& file, SignFormat format);
// Other verifiers read a PE certificate table of one entry (padded to 8 bytes) and call anything
// after it corrupted; fails for such a table. Every other format passes.
Status check_single_certificate_entry(const LockedFile& file, SignFormat format);

// Whether an installer package carries the extended signature stream.
Result<bool> msi_has_extended_signature(const LockedFile& file);

}  // namespace tarvok
