// Synthetic installers of every version gate read through both end checks.
#include <gtest/gtest.h>

#include "synth_support.hpp"

namespace tarvok::inno {
namespace {

using namespace test;

// One version to build: the four parts, plus whether it is a Unicode build and whether the isx
// flag is set.
struct GateCase {
  unsigned a, b, c, d;
  bool unicode, isx;
};

// Each row becomes a full_setup installer of that version. The first group lists the gates, the
// second the remaining single-field boundaries, and the last row sets the final two parts to 255.
const GateCase kGates[] = {
    {1, 2, 10, 0, false, false},
    {1, 3, 3, 0, false, false},
    {1, 3, 8, 0, false, true},
    {1, 3, 21, 0, false, false},
    {1, 3, 24, 0, false, true},
    {1, 3, 25, 0, false, false},
    {1, 3, 26, 0, false, false},
    {2, 0, 0, 0, false, false},
    {2, 0, 5, 0, false, false},
    {2, 0, 10, 0, false, true},
    {2, 0, 17, 0, false, false},
    {3, 0, 0, 0, false, false},
    {3, 0, 3, 0, false, true},
    {3, 0, 4, 0, false, false},
    {3, 0, 5, 0, false, false},
    {3, 0, 6, 1, false, true},
    {4, 0, 0, 0, false, false},
    {4, 0, 1, 0, false, false},
    {4, 0, 9, 0, false, false},
    {4, 0, 10, 0, false, false},
    {4, 0, 11, 0, false, false},
    {4, 1, 0, 0, false, false},
    {4, 1, 5, 0, false, false},
    {4, 1, 6, 0, false, false},
    {4, 1, 8, 0, false, false},
    {4, 2, 0, 0, false, false},
    {4, 2, 2, 0, false, false},
    {4, 2, 5, 0, false, false},
    {4, 2, 6, 0, false, false},
    {5, 0, 4, 0, false, false},
    {5, 1, 0, 0, false, false},
    {5, 1, 13, 0, false, false},
    {5, 2, 1, 0, false, false},
    {5, 2, 5, 0, false, false},
    {5, 3, 3, 0, true, false},
    {5, 3, 9, 0, false, false},
    {5, 3, 10, 0, true, false},
    {5, 4, 2, 0, true, false},
    {5, 5, 0, 0, true, false},
    {5, 5, 6, 0, false, false},
    {5, 5, 7, 0, true, false},
    {5, 5, 7, 1, true, false},
    {5, 6, 0, 0, true, false},
    {5, 6, 1, 0, false, false},
    {5, 7, 0, 0, true, false},
    {6, 0, 0, 0, true, false},
    {6, 1, 0, 0, true, false},
    {6, 3, 0, 0, false, false},
    {6, 4, 0, 1, false, false},
    {6, 4, 2, 0, false, false},
    {6, 4, 3, 0, false, false},
    {6, 5, 0, 0, false, false},
    {6, 5, 2, 0, false, false},
    {6, 6, 0, 0, false, false},
    {6, 6, 1, 0, false, false},
    {6, 7, 0, 0, false, false},
    {7, 0, 0, 1, false, false},
    {7, 0, 0, 3, false, false},
    // The remaining boundaries of single fields and flags.
    {1, 2, 14, 0, false, false},
    {1, 3, 1, 0, false, false},
    {1, 3, 4, 0, false, true},
    {1, 3, 6, 0, false, false},
    {1, 3, 9, 0, false, false},
    {1, 3, 10, 0, false, true},
    {1, 3, 12, 0, false, false},
    {1, 3, 13, 0, false, true},
    {1, 3, 15, 0, false, false},
    {1, 3, 16, 0, false, false},
    {1, 3, 17, 0, false, true},
    {1, 3, 19, 0, false, false},
    {1, 3, 20, 0, false, false},
    {1, 3, 24, 0, false, false},
    {2, 0, 1, 0, false, false},
    {2, 0, 2, 0, false, false},
    {2, 0, 6, 0, false, false},
    {2, 0, 7, 0, false, false},
    {2, 0, 8, 0, false, false},
    {2, 0, 11, 0, false, false},
    {2, 0, 18, 0, false, false},
    {3, 0, 1, 0, false, false},
    {3, 0, 3, 0, false, false},
    {3, 0, 6, 0, false, true},
    {4, 0, 3, 0, false, false},
    {4, 0, 5, 0, false, false},
    {4, 1, 2, 0, false, false},
    {4, 1, 3, 0, false, false},
    {4, 2, 1, 0, false, false},
    {4, 2, 3, 0, false, false},
    {4, 2, 4, 0, false, false},
    {5, 0, 3, 0, false, false},
    {5, 1, 2, 0, false, false},
    {5, 1, 5, 0, false, false},
    {5, 1, 7, 0, false, false},
    {5, 1, 10, 0, false, false},
    {5, 2, 3, 0, false, false},
    {5, 3, 5, 0, false, false},
    {5, 3, 6, 0, false, false},
    {5, 3, 8, 0, false, false},
    {5, 3, 10, 0, false, false},
    {5, 3, 10, 1, true, false},
    {5, 4, 2, 1, true, false},
    {5, 5, 0, 0, false, false},
    {5, 5, 0, 1, true, false},
    {5, 5, 7, 0, false, false},
    {5, 5, 7, 2, true, false},
    {6, 4, 0, 0, false, false},
    {6, 5, 1, 0, false, false},
    {7, 0, 0, 2, false, false},
    {7, 0, 255, 255, false, false},
};

// Builds and reads an installer for each gate and checks the values full_setup put in. A failed
// read is reported and skipped, so the other gates still run.
TEST(InnoSyntheticVersions, EveryGateReadsThroughBothEndChecks) {
  int n = 0;
  for (const auto& g : kGates) {
    const auto v = version(g.a, g.b, g.c, g.d, g.unicode, g.isx);
    SCOPED_TRACE(as_chars(v.text()));
    const auto setup = full_setup(v);
    // Alternate the container and the stream compression across the table.
    const auto container = n % 2 ? synth::Container::Offset30 : synth::Container::Resource;
    const auto compression =
        n % 3 ? synth::StreamCompression::Compressed : synth::StreamCompression::Stored;
    ++n;
    const auto info = read(synth::installer(setup, container, compression));
    EXPECT_TRUE(info) << error_text(info);
    if (!info) continue;
    // Only the four-part number and isx are compared here; the Unicode flag is not checked.
    EXPECT_EQ(info->version.number(), InnoVersion::number(g.a, g.b, g.c, g.d));
    EXPECT_EQ(info->version.isx(), g.isx);
    // full_setup sets no app name, so this value does not come from it.
    EXPECT_EQ(info->header.app_name, "Synth App");
    const auto& t = info->tables;
    ASSERT_EQ(t.files.size(), 2u);
    EXPECT_EQ(t.files[0].destination, "{app}\\app.exe");
    // The external file, written with location 0xFFFFFFFF, must read back as kNoData and keep its
    // size of 77.
    EXPECT_EQ(t.files[1].location, InnoFileEntry::kNoData);
    EXPECT_EQ(t.files[1].external_size, 77u);
    ASSERT_EQ(t.data_entries.size(), 1u);
    // A single data entry, with the 5000-byte file size that full_setup gave it.
    EXPECT_EQ(t.data_entries[0].file_size, 5000u);
    EXPECT_EQ(t.directories.size(), 1u);
    EXPECT_EQ(t.run_entries.size(), 1u);
    EXPECT_EQ(t.uninstall_run_entries.size(), 1u);
    // full_setup asks for one task in every version, but a task is expected only from 2.0, or from
    // 1.3.17 in isx builds. So 1.3.17 with isx gives one task and 1.3.19 without it gives none.
    const bool has_tasks = v.ge(2, 0) || (v.isx && v.ge(1, 3, 17));
    EXPECT_EQ(t.tasks.size(), has_tasks ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tarvok::inno
