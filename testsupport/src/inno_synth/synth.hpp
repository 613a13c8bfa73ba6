#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.hpp"

// Synthetic Inno Setup installers for tests: the container (offset-0x30 record or PE resource), the
// loader table, the version text, the header streams and the setup header with its tables, written
// for a given format version from a small model. Written apart from the reader, from the format
// description, so that the reader's tests do not share its mistakes.
namespace tarvok::test::inno_synth {

struct SynthVersion {
  unsigned a = 5, b = 5, c = 0, d = 0;
  bool unicode = false;
  bool isx = false;

  std::uint32_t n() const { return (a << 24) | (b << 16) | (c << 8) | d; }
  bool ge(unsigned x, unsigned y, unsigned z = 0, unsigned w = 0) const {
    return n() >= ((x << 24) | (y << 16) | (z << 8) | w);
  }
  bool lt(unsigned x, unsigned y, unsigned z = 0, unsigned w = 0) const { return !ge(x, y, z, w); }
  bool eq(unsigned x, unsigned y, unsigned z, unsigned w = 0) const {
    return n() == ((x << 24) | (y << 16) | (z << 8) | w);
  }
  // Every installer from 6.3 on stores UTF-16 texts.
  bool wide() const { return unicode || ge(6, 3); }
  // "Inno Setup Setup Data (5.5.7) (u)" and its kin, padded to 64 bytes with zeros.
  Bytes text() const;
};

struct SynthLanguage {
  std::string name = "en";
  Bytes language_name = to_bytes("English");
  std::uint32_t language_id = 1033;
  std::uint32_t code_page = 0;
};

struct SynthMessage {
  std::string name = "Msg";
  Bytes value;
  std::int32_t language = 0;
};

struct SynthFile {
  std::string source;
  std::string destination;
  std::uint32_t location = 0;
  std::uint64_t external_size = 0;
  std::uint8_t copy_mode = 3;  // before 3.0.5: 3 sets no flag
  std::uint8_t bitness = 0;    // from 7.0.0.3
  std::uint8_t type = 0;
  std::set<std::string> flags;
};

struct SynthData {
  std::uint32_t first_slice = 0;
  std::uint32_t last_slice = 0;
  std::uint64_t chunk_offset = 0;
  std::uint64_t offset_in_chunk = 0;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t timestamp = 0;
  Bytes checksum;  // as stored; zeros of the version's width when empty
  std::uint64_t file_version = 0x0001000200030004ull;
  std::uint8_t sign_mode = 0;  // from 6.3 before 6.4.3
  std::set<std::string> flags;
};

// The LZMA1 dictionary of a compressed stream from 4.1.6: the one its encoder uses, and the size
// its properties declare (that one when 0).
struct SynthDictionary {
  std::uint32_t used = 1u << 16;
  std::uint32_t declared = 0;
};

struct SynthSetup {
  SynthVersion version;
  std::string app_name = "Synth App";
  Bytes app_name_bytes;          // used as stored when not empty (for texts in a code page)
  std::uint8_t compression = 1;  // the stored byte, from 4.1.5
  std::uint32_t slices_per_disk = 1;
  std::uint8_t wizard_style = 0;
  std::set<std::string> options;
  std::uint8_t encryption_use = 0;  // the encryption header, from 6.5
  std::vector<SynthLanguage> languages;
  std::vector<SynthMessage> messages;
  // Counts of plain records in the other tables.
  unsigned permissions = 0, types = 0, components = 0, tasks = 0, directories = 0, issig_keys = 0,
           icons = 0, ini = 0, registry = 0, deletes = 0, uninstall_deletes = 0, runs = 0,
           uninstall_runs = 0;
  std::vector<SynthFile> files;
  std::vector<SynthData> data;
  bool wizard_image = false;
  Bytes version_text;    // written instead of version.text() when not empty
  Bytes primary_tail;    // appended after the primary stream's records
  Bytes secondary_tail;  // appended after the data entries
  SynthDictionary dictionary;
};

// The decompressed primary and secondary header streams.
Bytes primary_stream(const SynthSetup& setup);
Bytes secondary_stream(const SynthSetup& setup);

enum class StreamCompression { Stored, Compressed };
// Stream header and CRC-checked chunks; compressed means zlib before 4.1.6 and LZMA1 from it.
Bytes header_stream(const SynthVersion& version, ByteView payload, StreamCompression compression,
                    const SynthDictionary& dictionary = {});
// The LZMA1 payload of a header stream: properties, then the range-coded data with end marker.
Bytes lzma1_payload(ByteView data, const SynthDictionary& dictionary = {});

// The setup data: version text, the encryption header from 6.5, and the two streams.
Bytes setup_data(const SynthSetup& setup, StreamCompression compression);

enum class Container { Offset30, Resource };
struct LoaderOptions {
  int magic = 5;  // index into the seven loader magics (0: 1.2.10 ... 5 and 6: 5.1.5)
  std::uint32_t revision = 1;
  bool break_checksum = false;
  // A Resource container whose offset-0x30 record is present but damaged.
  bool damaged_offset30 = false;
  // The header offset the table states, when not where the data is put.
  std::optional<std::uint64_t> header_offset;
};
// An executable that carries `data` as its setup data.
Bytes installer(ByteView data, Container container, const LoaderOptions& loader = {});
Bytes installer(const SynthSetup& setup, Container container = Container::Resource,
                StreamCompression compression = StreamCompression::Compressed,
                const LoaderOptions& loader = {});

// The shape that weighs most on a listing that succeeds: `files` file entries of a Unicode 6.0
// installer, each with its own data entry and a destination of `name_length` characters.
Bytes many_files_installer(unsigned files, std::size_t name_length);

}  // namespace tarvok::test::inno_synth
