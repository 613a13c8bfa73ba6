// Finding the setup loader table: the record at 0x30, the executable's resource, and their
// failures, which all end as "not an Inno installer".
#include <gtest/gtest.h>

#include <limits>

#include "synth_support.hpp"

namespace tarvok::inno {
namespace {

using namespace test;

// Every container, each of the seven loader magics and each table revision must locate the table,
// and the full read must also succeed.
TEST(InnoLoader, BothWaysEveryMagicAndTableRevision) {
  const auto data = synth::setup_data(full_setup(version(5, 5, 7, 0, true)),
                                      synth::StreamCompression::Compressed);
  // The list is indexed by magic; magics 5 and 6 both show 5.1.5, and only from magic 5 on is
  // revision 2 tried.
  const char* expected_versions[] = {"1.2.10", "4.0.0", "4.0.3", "4.0.10",
                                     "4.1.6",  "5.1.5", "5.1.5"};
  for (const auto container : {synth::Container::Offset30, synth::Container::Resource}) {
    for (int magic = 0; magic < 7; ++magic) {
      for (const std::uint32_t revision : {1u, 2u}) {
        // The table revision exists only from the 5.1.5 magic on.
        if (magic < 5 && revision == 2) continue;
        SCOPED_TRACE(testing::Message() << "container " << static_cast<int>(container) << " magic "
                                        << magic << " revision " << revision);
        synth::LoaderOptions loader;
        loader.magic = magic;
        loader.revision = revision;
        const Bytes file = synth::installer(data, container, loader);
        const ViewSource source(file);
        ReadWindow window(source);
        const auto table = locate_loader_table(window);
        ASSERT_TRUE(table) << table.error().text();
        EXPECT_EQ(table->loader_version.display(), expected_versions[magic]);
        // The header offset comes out as 0x400 whichever container or magic wrote it.
        EXPECT_EQ(table->header_offset, 0x400u);
        // Magics 0 and 1 carry an Adler-32 setup checksum; from magic 2 on it is CRC-32.
        EXPECT_EQ(table->setup_checksum.kind,
                  magic >= 2 ? InnoChecksum::Kind::Crc32 : InnoChecksum::Kind::Adler32);
        // Only the table of magic 0 has its message offset checked.
        if (magic == 0) {
          EXPECT_EQ(table->message_offset, 0x1234u);
        }
        const auto info = read(file);
        EXPECT_TRUE(info) << error_text(info);
      }
    }
  }
}

TEST(InnoLoader, DamagedRecordFallsBackToTheResource) {
  const auto data =
      synth::setup_data(full_setup(version(6, 0, 0, 0, true)), synth::StreamCompression::Stored);
  synth::LoaderOptions loader;
  // A damaged record at 0x30 does not stop the read: the locator goes on to the executable's
  // resource and finds the table there.
  loader.damaged_offset30 = true;
  const auto info = read(synth::installer(data, synth::Container::Resource, loader));
  EXPECT_TRUE(info) << error_text(info);
}

// Every locator failure, from empty input to a broken PE layout, collapses into one text.
TEST(InnoLoader, FailuresAreNotAnInnoFile) {
  const auto data =
      synth::setup_data(full_setup(version(6, 0, 0, 0, true)), synth::StreamCompression::Stored);
  synth::LoaderOptions bad_checksum;
  bad_checksum.break_checksum = true;
  Bytes unknown_magic = synth::installer(data, synth::Container::Offset30);
  // Inverting every bit of this byte in the record leaves a magic that matches none of the known
  // ones.
  unknown_magic[0x60] ^= 0xFF;
  Bytes not_pe = synth::installer(data, synth::Container::Resource);
  // Overwriting this byte breaks the PE signature, so the resource is never reached.
  not_pe[0x40] = 'X';
  Bytes no_resource_dirs = synth::installer(data, synth::Container::Resource);
  no_resource_dirs[0x44 + 20 + 92] = 2;  // two data directories only
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"short", Bytes(0x20, 0)},
      {"checksum (record)", synth::installer(data, synth::Container::Offset30, bad_checksum)},
      {"checksum (resource)", synth::installer(data, synth::Container::Resource, bad_checksum)},
      {"unknown magic", unknown_magic},
      {"no PE signature", not_pe},
      {"too few data directories", no_resource_dirs},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_text(read(file)), "File is not an Inno installer");
  }
}

// A negative offset is read as signed and its absolute value is used, so -0x400 points to the same
// header as 0x400.
TEST(InnoLoader, HeaderOffsetIsReadAsSignedWithItsAbsoluteValue) {
  const auto data =
      synth::setup_data(full_setup(version(6, 1, 0, 0, true)), synth::StreamCompression::Stored);
  synth::LoaderOptions negative;
  negative.revision = 2;
  negative.header_offset = static_cast<std::uint64_t>(-0x400ll);
  const auto info = read(synth::installer(data, synth::Container::Offset30, negative));
  EXPECT_TRUE(info) << error_text(info);

  synth::LoaderOptions lowest = negative;
  // The lowest int64 has no positive absolute value; the read fails with an Io error instead of
  // reaching any offset.
  lowest.header_offset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
  const auto failed = read(synth::installer(data, synth::Container::Offset30, lowest));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, InnoReadError::Kind::Io);

  synth::LoaderOptions beyond = negative;
  // An offset of 1 GiB lies past the file's end, so the read stops with the end-of-data text.
  beyond.header_offset = 1u << 30;
  EXPECT_EQ(error_text(read(synth::installer(data, synth::Container::Offset30, beyond))),
            "failed to fill whole buffer");
}

TEST(InnoLoader, AddressesOutsideEverySection) {
  // Worked example: address 0x1010 is 0x10 into the section at 0x1000, which maps to file offset
  // 0x400 + 0x10 = 0x410; 0x1100 is the section's end and lies outside it.
  const std::vector<SectionHeader> sections = {{0x100, 0x1000, 0x400}};
  EXPECT_EQ(rva_to_file_offset(sections, 0x1010).value(), 0x410u);
  EXPECT_EQ(rva_to_file_offset(sections, 0x1100).error().text(),
            "Address 0x1100 not found in any section");
  // The end of a section saturates instead of wrapping.
  const std::vector<SectionHeader> high = {{0x20, 0xFFFFFFF0u, 0}};
  // The section starts at 0xFFFFFFF0 with size 0x20, so its end would wrap; saturating keeps
  // 0xFFFFFFFE inside it, at offset 0xFFFFFFFE - 0xFFFFFFF0 = 0xE.
  EXPECT_EQ(rva_to_file_offset(high, 0xFFFFFFFEu).value(), 0xEu);
}

TEST(InnoLoader, ResourceWalkTexts) {
  // A root directory with one ID entry 10 that is a data entry, not a subdirectory.
  const Bytes area = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 10, 0, 0, 0, 0x20, 0, 0, 0};
  const ByteReader reader(area);
  const auto root = read_resource_directory(reader, 0);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->ids.size(), 1u);
  // A missing ID reports its own number in the error text.
  EXPECT_EQ(find_loader_resource(reader, *root, 11111).error().text(),
            "11111 not found in current directory table");
  // ID 10 is present but is a data entry, not a subdirectory, so the lookup still fails.
  EXPECT_FALSE(find_loader_resource(reader, *root, 10));
  // Entries past the bounded area fail with the reader's end-of-data error.
  EXPECT_FALSE(read_resource_directory(ByteReader(ByteView(area).first(20)), 0));
}

}  // namespace
}  // namespace tarvok::inno
