// The setup header: its failures, the compression method of each era, the option flags, the
// encryption header and the end checks of both streams.
#include <gtest/gtest.h>

#include <functional>

#include "synth_support.hpp"

namespace tarvok::inno {
namespace {

using namespace test;

// Each case changes one field of a full 6.0.0 setup and expects the reader's exact error text.
TEST(InnoSetupHeader, FailuresAndTheirTexts) {
  // This one text covers every byte that is not a valid enum value, such as compression byte 5 and
  // file type 3.
  const std::string conversion =
      "The conversion failed because the source bytes are not a valid value of the destination "
      "type.";
  struct Case {
    const char* name;
    std::function<void(synth::SynthSetup&)> change;
    std::string text;
  };
  // Slices per disk must lie in 1 to 26, so both 0 and 27 fall outside and report their value.
  const Case cases[] = {
      {"slices per disk 27", [](auto& s) { s.slices_per_disk = 27; },
       "Slices per disk is 27, outside the 1 to 26 that Inno Setup allows"},
      {"slices per disk 0", [](auto& s) { s.slices_per_disk = 0; },
       "Slices per disk is 0, outside the 1 to 26 that Inno Setup allows"},
      {"wizard style 2 before 6.6", [](auto& s) { s.wizard_style = 2; },
       "Unknown Wizard style value: 2"},
      {"compression byte 5", [](auto& s) { s.compression = 5; }, conversion},
      {"data after the last primary table", [](auto& s) { s.primary_tail = {0}; },
       "Unexpected data at end of primary Inno header stream"},
      {"data after the data entries",
       [](auto& s) {
         // Two extra bytes after the data entries trip the end check of the secondary stream, as
         // one byte does for the primary.
         s.secondary_tail = {0, 0};
       },
       "Unexpected data at end of secondary Inno header stream"},
      {"file type 3", [](auto& s) { s.files[0].type = 3; }, conversion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh setup for each case keeps one case's change from leaking into the next.
    auto setup = full_setup(version(6, 0, 0, 0, true));
    c.change(setup);
    EXPECT_EQ(error_text(read(synth::installer(setup))), c.text);
  }
  // The header counts one data entry, but the secondary stream ends after 10 bytes.
  const auto v = version(6, 0, 0, 0, true);
  // The installer is assembled by hand: the version text, a stored primary stream from the full
  // setup, then a stored secondary stream of only 10 zero bytes.
  Bytes data = v.text();
  for (const Bytes& stream :
       {synth::header_stream(v, synth::primary_stream(full_setup(v)),
                             synth::StreamCompression::Stored),
        synth::header_stream(v, Bytes(10, 0), synth::StreamCompression::Stored)})
    data.insert(data.end(), stream.begin(), stream.end());
  // Reading the one data entry that the header counts runs past those 10 bytes, and the reader's
  // end-of-data text comes back unchanged.
  EXPECT_EQ(error_text(read(synth::installer(data, synth::Container::Resource))),
            "failed to fill whole buffer");

  // From 6.6 the wizard style bytes 0 to 2 are kept as they are.
  auto modern = full_setup(version(6, 6, 0));
  // Before 6.6 the value 2 is rejected as an unknown wizard style; from 6.6 on it is read back as
  // stored.
  modern.wizard_style = 2;
  const auto info = read(synth::installer(modern));
  ASSERT_TRUE(info) << error_text(info);
  EXPECT_EQ(info->header.wizard_style, 2);
}

// The same stored byte maps to a different method by version: byte 2 is LZMA1 at 4.2.5 but Unknown
// at 4.1.6, and at 4.0.3 byte 0 is Zlib unless the BZIP_USED option turns it into BZip2.
TEST(InnoSetupHeader, CompressionMethodOfEachEra) {
  struct Case {
    synth::SynthVersion v;
    std::uint8_t stored;
    bool bzip_used;
    InnoCompression expected;
  };
  const Case cases[] = {
      {version(4, 2, 5), 1, false, InnoCompression::BZip2},
      {version(4, 2, 5), 2, false, InnoCompression::LZMA1},
      {version(4, 2, 5), 7, false, InnoCompression::Unknown},
      {version(4, 1, 6), 1, false, InnoCompression::BZip2},
      {version(4, 1, 6), 2, false, InnoCompression::Unknown},
      {version(4, 1, 6), 0, false, InnoCompression::Zlib},
      {version(4, 0, 3), 0, true, InnoCompression::BZip2},
      {version(4, 0, 3), 0, false, InnoCompression::Zlib},
      {version(4, 2, 6), 4, false, InnoCompression::LZMA2},
      {version(5, 5, 7, 0, true), 255, false, InnoCompression::Unknown},
  };
  for (const auto& c : cases) {
    // The trace shows the first 30 characters of the version text and the stored byte, which is
    // enough to tell the cases apart.
    SCOPED_TRACE(testing::Message()
                 << as_chars(c.v.text()).substr(0, 30) << " byte " << int{c.stored});
    auto setup = full_setup(c.v);
    setup.compression = c.stored;
    // At 4.0.3 the option decides the method instead of the byte, so the byte stays 0 in both of
    // those cases.
    if (c.bzip_used) setup.options.insert("BZIP_USED");
    const auto info = read(synth::installer(setup));
    ASSERT_TRUE(info) << error_text(info);
    EXPECT_EQ(info->header.compression, c.expected);
    // A data entry's chunk is compressed with the header's method (forced on before 4.2.5).
    EXPECT_EQ(info->tables.data_entries[0].chunk_compression,
              c.v.lt(4, 2, 5) ? c.expected : InnoCompression::Stored);
  }
}

TEST(InnoSetupHeader, OptionFlagsAndDerivedSettings) {
  auto setup = full_setup(version(6, 3, 0));
  // The options are set by name and read back through has(); CREATE_APP_DIR is left out to check
  // that unset flags stay clear.
  setup.options = {"PASSWORD", "UNINSTALL_LOGGING", "ALLOW_NETWORK_DRIVE"};
  const auto info = read(synth::installer(setup));
  ASSERT_TRUE(info) << error_text(info);
  const auto& h = info->header;
  EXPECT_TRUE(h.has(SetupOption::PASSWORD));
  EXPECT_TRUE(h.has(SetupOption::UNINSTALL_LOGGING));
  EXPECT_FALSE(h.has(SetupOption::CREATE_APP_DIR));
  // 6.3 reads the architecture expressions, no architecture bytes.
  EXPECT_EQ(h.architectures_allowed_expr, "x64compatible");
  // From 6.3 on both architecture masks stay zero, because only the expression is read.
  EXPECT_EQ(h.architectures_allowed, 0u);
  EXPECT_EQ(h.architectures_64bit, 0u);

  // The 5.2.0 setup still stores architecture bytes, which read back as the masks checked below.
  auto old = full_setup(version(5, 2, 0));
  const auto old_info = read(synth::installer(old));
  ASSERT_TRUE(old_info) << error_text(old_info);
  EXPECT_EQ(old_info->header.architectures_allowed, 0x40u);             // X86
  EXPECT_EQ(old_info->header.architectures_64bit, 0x10u);               // AMD64
  EXPECT_TRUE(old_info->header.has(SetupOption::ALLOW_NETWORK_DRIVE));  // added before 5.5
  EXPECT_EQ(old_info->header.disable_dir_page, 1);

  // From 6.7 the set always takes 8 bytes: a flag set there must not shift the rest.
  auto newest = full_setup(version(6, 7, 0));
  // WIZARD_BEVELS_HIDDEN sits in the widened set; reading it correctly shows the set's length is
  // right.
  newest.options = {"WIZARD_BEVELS_HIDDEN"};
  const auto newest_info = read(synth::installer(newest));
  ASSERT_TRUE(newest_info) << error_text(newest_info);
  EXPECT_TRUE(newest_info->header.has(SetupOption::WIZARD_BEVELS_HIDDEN));
}

TEST(InnoSetupHeader, EncryptionUse) {
  auto with_header = full_setup(version(6, 5, 0));
  // Stored value 2 reads as Full at 6.5; 6.4.2 has no encryption header and reads None, while 6.3
  // reads Unset.
  with_header.encryption_use = 2;
  const auto full = read(synth::installer(with_header));
  ASSERT_TRUE(full) << error_text(full);
  EXPECT_EQ(full->encryption_use(), EncryptionUse::Full);

  const auto six_four = read(synth::installer(full_setup(version(6, 4, 2))));
  ASSERT_TRUE(six_four) << error_text(six_four);
  EXPECT_FALSE(six_four->encryption);
  EXPECT_EQ(six_four->encryption_use(), EncryptionUse::None);

  const auto older = read(synth::installer(full_setup(version(6, 3, 0))));
  ASSERT_TRUE(older) << error_text(older);
  EXPECT_EQ(older->encryption_use(), EncryptionUse::Unset);

  // One flipped byte in the encryption header fails before any stream is opened.
  Bytes file = synth::installer(with_header);
  file[0x400 + 64 + 4 + 10] ^= 1;
  const std::string text = error_text(read(file));
  // Only the prefix is compared, since rfind from position 0 returns 0 exactly when the text
  // starts with it; the digests that follow depend on the flipped byte.
  EXPECT_EQ(text.rfind("Inno Setup checksum mismatch reading Encryption header. Expected ", 0), 0u)
      << text;
  auto bad_use = with_header;
  // Value 3 is not an encryption use, so it fails with the shared conversion text.
  bad_use.encryption_use = 3;
  EXPECT_EQ(error_text(read(synth::installer(bad_use))),
            "The conversion failed because the source bytes are not a valid value of the "
            "destination type.");
}

}  // namespace
}  // namespace tarvok::inno
