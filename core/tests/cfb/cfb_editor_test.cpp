#include "formats/cfb_editor.hpp"

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cfb_fixture.hpp"
#include "failing_file.hpp"
#include "pe_fixture.hpp"

namespace tarvok::cfb {
namespace {

using test::build_cfb;

const std::string kSig =
    "\x05"
    "DigitalSignature";
const std::string kSigEx =
    "\x05"
    "MsiDigitalSignatureEx";

Bytes editor_pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 9));
  return b;
}

std::vector<test::CfbNode> package() {
  return {test::stream("small", editor_pattern(100, 1)),
          test::stream("big", editor_pattern(9000, 2)),
          test::storage("Sub", {test::stream("inner", editor_pattern(700, 3))}),
          test::stream(kSigEx, editor_pattern(32, 4))};
}

// Every stream reachable from the root, by path, read with the independent reader.
std::map<std::string, Bytes> contents(const Bytes& file) {
  ViewSource src(file);
  auto r = Reader::open(src);
  EXPECT_TRUE(r) << r.error().text();
  std::map<std::string, Bytes> out;
  if (!r) return out;
  std::function<void(std::uint32_t, std::string)> walk = [&](std::uint32_t s, std::string at) {
    for (auto c : r->children(s)) {
      const auto& e = r->entries()[c];
      std::string path = at + "/" + e.name_text();
      if (e.type == kStorage) walk(c, path);
      if (e.type != kStream) continue;
      auto data = r->read_stream(c);
      EXPECT_TRUE(data) << path << ": " << data.error().text();
      if (data) out[path] = *data;
    }
  };
  walk(0, "");
  return out;
}

// Sibling trees must stay red-black search trees in directory order.
void expect_red_black(const Bytes& file) {
  ViewSource src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r) << r.error().text();
  const auto& e = r->entries();
  auto linked = [&](std::uint32_t id) { return id != kNoEntry && id < e.size(); };
  // Returns the black height, or -1 on a violation.
  std::function<int(std::uint32_t, bool)> check = [&](std::uint32_t id, bool parent_red) -> int {
    if (!linked(id)) return 1;
    bool red = e[id].color == 0;
    if (red && parent_red) return -1;
    if (linked(e[id].left) && compare_names(e[e[id].left].name, e[id].name) >= 0) return -1;
    if (linked(e[id].right) && compare_names(e[e[id].right].name, e[id].name) <= 0) return -1;
    int l = check(e[id].left, red), rh = check(e[id].right, red);
    if (l < 0 || rh < 0 || l != rh) return -1;
    return l + (red ? 0 : 1);
  };
  for (std::uint32_t i = 0; i < e.size(); ++i) {
    if (!e[i].is_storage() || !linked(e[i].child)) continue;
    SCOPED_TRACE(e[i].name_text());
    EXPECT_EQ(e[e[i].child].color, 1);
    EXPECT_GT(check(e[i].child, false), 0);
    auto members = r->children(i);
    for (std::size_t k = 1; k < members.size(); ++k) {
      EXPECT_LT(compare_names(e[members[k - 1]].name, e[members[k]].name), 0);
    }
  }
}

// The FAT and mini FAT of a written file mark exactly the sectors in use: each chain's sectors
// link on to its end, the table sectors carry their marks, and every other id is free. A sector
// freed without its mark written back stays allocated to nothing for good.
void expect_tables_mark_use(const Bytes& file) {
  ViewSource src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r) << r.error().text();
  const auto& fat = r->fat();
  std::vector<std::uint32_t> want(fat.size(), kFreeSector);
  std::vector<std::uint32_t> mini_want(r->mini_fat().size(), kFreeSector);
  auto chain = [&](std::uint32_t start) {
    auto ids = r->chain_sectors(start, std::nullopt, "test");
    ASSERT_TRUE(ids) << ids.error().text();
    for (std::size_t i = 0; i < ids->size(); ++i) {
      want[(*ids)[i]] = i + 1 < ids->size() ? (*ids)[i + 1] : kEndOfChain;
    }
  };
  for (std::uint32_t id : r->fat_sectors()) want[id] = kFatSector;
  for (std::uint32_t id : r->difat_sectors()) want[id] = kDifatSector;
  chain(r->header().first_directory_sector);
  if (r->header().mini_fat_sector_count > 0) chain(r->header().first_mini_fat_sector);
  if (!is_marker(r->entries()[0].start)) chain(r->entries()[0].start);
  for (std::uint32_t i = 1; i < r->entries().size(); ++i) {
    const DirEntry& e = r->entries()[i];
    if (e.type != kStream || e.size == 0) continue;
    if (e.size >= r->mini_stream_cutoff()) {
      chain(e.start);
      continue;
    }
    for (std::uint32_t id = e.start, n = 0; !is_marker(id) && n < mini_want.size(); ++n) {
      mini_want[id] = r->mini_fat()[id];
      id = r->mini_fat()[id];
    }
  }
  std::size_t orphans = 0, lost = 0;
  for (std::size_t id = 0; id < fat.size(); ++id) {
    if (fat[id] == want[id]) continue;
    (want[id] == kFreeSector ? orphans : lost) += 1;
    ADD_FAILURE() << "FAT entry " << id << " is " << fat[id] << ", in use as " << want[id];
    if (orphans + lost > 5) break;
  }
  EXPECT_EQ(orphans, 0u) << "sectors marked in use that nothing uses";
  EXPECT_EQ(lost, 0u);
  for (std::size_t id = 0; id < mini_want.size(); ++id) {
    EXPECT_EQ(r->mini_fat()[id], mini_want[id]) << "mini FAT entry " << id;
  }
}

Bytes edit(Bytes file, const std::function<void(Editor&)>& change) {
  MemoryFile f(std::move(file));
  auto ed = Editor::open(f);
  EXPECT_TRUE(ed) << ed.error().text();
  if (!ed) return {};
  change(*ed);
  auto flushed = ed->flush();
  EXPECT_TRUE(flushed) << flushed.error().text();
  expect_tables_mark_use(f.bytes());
  return f.bytes();
}

// Every edit above runs through edit(), which checks the written tables; this one walks the
// shapes that free sectors: replacing across the cutoff both ways, removing, shrinking, and
// reusing freed sectors in a file that has free ones of its own.
TEST(CfbEditor, WrittenTablesMarkExactlyTheSectorsInUse) {
  Bytes file = build_cfb(package(), {.free_sectors = 5});
  expect_tables_mark_use(file);
  const std::size_t sizes[] = {12000, 900, 3000, 20000, 4096, 1, 12000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    file = edit(file, [&](Editor& ed) {
      ASSERT_TRUE(ed.write("/" + kSig, editor_pattern(sizes[i], static_cast<std::uint8_t>(i))));
      if (i == 2) {
        ASSERT_TRUE(ed.remove("/big"));
        ASSERT_TRUE(ed.remove("/" + kSigEx));
      }
      if (i == 4) {
        ASSERT_TRUE(ed.write("/Sub/inner", editor_pattern(5000, 3)));
      }
    });
  }
}

// A name is looked up as stored: names that differ only in case are different entries to the
// reader, to the editor and to the package digest alike, so an edit of one never touches the other.
TEST(CfbEditor, NamesAreComparedAsStored) {
  const std::string upper =
      "\x05"
      "DIGITALSIGNATURE";
  const Bytes file = build_cfb(
      {test::stream(upper, editor_pattern(300, 5)), test::stream("big", editor_pattern(9000, 2))});
  ViewSource src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->find("/" + kSig));
  EXPECT_FALSE(r->find("/BIG"));
  EXPECT_TRUE(r->find("/" + upper));
  EXPECT_TRUE(r->find("/big"));

  const Bytes both = edit(file, [&](Editor& ed) {
    EXPECT_FALSE(ed.exists("/" + kSig));
    EXPECT_FALSE(ed.exists("/BIG"));
    EXPECT_FALSE(ed.remove("/" + kSig));
    ASSERT_TRUE(ed.write("/" + kSig, editor_pattern(40, 1)));
  });
  EXPECT_EQ(contents(both), (std::map<std::string, Bytes>{{"/" + upper, editor_pattern(300, 5)},
                                                          {"/" + kSig, editor_pattern(40, 1)},
                                                          {"/big", editor_pattern(9000, 2)}}));
  const Bytes removed = edit(both, [&](Editor& ed) { ASSERT_TRUE(ed.remove("/" + kSig)); });
  EXPECT_EQ(contents(removed), contents(file));
}

TEST(CfbEditor, ReplacesRemovesAndKeepsOtherStreams) {
  struct Case {
    const char* what;
    std::size_t first, second;  // sizes of two successive signatures
  };
  const std::vector<Case> cases = {
      {"mini then mini", 1500, 2900},          {"mini then regular", 3000, 12000},
      {"regular then mini", 12000, 900},       {"regular then regular", 5000, 4096},
      {"below the cutoff by one", 4095, 4095}, {"single byte", 1, 1}};
  const Bytes original = build_cfb(package());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto expected = contents(original);
    Bytes file = edit(original, [&](Editor& ed) {
      if (ed.exists("/" + kSigEx)) {
        ASSERT_TRUE(ed.remove("/" + kSigEx));
      }
      ASSERT_TRUE(ed.write("/" + kSig, editor_pattern(c.first, 7)));
      EXPECT_EQ(*ed.read("/" + kSig), editor_pattern(c.first, 7));
    });
    expected.erase("/" + kSigEx);
    expected["/" + kSig] = editor_pattern(c.first, 7);
    EXPECT_EQ(contents(file), expected);
    file = edit(
        file, [&](Editor& ed) { ASSERT_TRUE(ed.write("/" + kSig, editor_pattern(c.second, 8))); });
    expected["/" + kSig] = editor_pattern(c.second, 8);
    EXPECT_EQ(contents(file), expected);
    expect_red_black(file);

    // Same size again: freed sectors are reused and the file does not grow.
    Bytes again = edit(
        file, [&](Editor& ed) { ASSERT_TRUE(ed.write("/" + kSig, editor_pattern(c.second, 9))); });
    EXPECT_EQ(again.size(), file.size());
    expected["/" + kSig] = editor_pattern(c.second, 9);
    EXPECT_EQ(contents(again), expected);
  }
}

TEST(CfbEditor, RefusesWhatItCannotDo) {
  MemoryFile f(build_cfb(package()));
  auto ed = Editor::open(f);
  ASSERT_TRUE(ed) << ed.error().text();
  EXPECT_FALSE(ed->remove("/Sub"));
  EXPECT_FALSE(ed->remove("/missing"));
  EXPECT_FALSE(ed->write("/Sub", editor_pattern(3, 1)));
  EXPECT_FALSE(ed->write("/nowhere/x", editor_pattern(3, 1)));
  EXPECT_FALSE(ed->write("/small/x", editor_pattern(3, 1)));
  EXPECT_FALSE(ed->write("/" + std::string(32, 'n'), editor_pattern(3, 1)));
  EXPECT_FALSE(ed->write("/a:b", editor_pattern(3, 1)));
  EXPECT_FALSE(ed->read("/Sub"));
  EXPECT_TRUE(ed->write("/" + std::string(31, 'n'), editor_pattern(3, 1)));
  EXPECT_TRUE(ed->write("/Sub/new", editor_pattern(3, 1)));
  ASSERT_TRUE(ed->flush());
  EXPECT_EQ(contents(f.bytes())["/Sub/new"], editor_pattern(3, 1));
}

TEST(CfbEditor, GrowsDirectoryMiniFatAndTreesStayBalanced) {
  // 150 streams of one mini sector each: new directory sectors and a second mini FAT sector.
  Bytes file = build_cfb({test::stream("keep", editor_pattern(10, 1))});
  std::map<std::string, Bytes> expected = contents(file);
  for (int round = 0; round < 3; ++round) {
    file = edit(file, [&](Editor& ed) {
      for (int i = round; i < 150; i += 3) {
        std::string path = "/s" + std::to_string(i * 7919 % 1000);
        ASSERT_TRUE(ed.write(path, editor_pattern(60, static_cast<std::uint8_t>(i))));
        expected[path] = editor_pattern(60, static_cast<std::uint8_t>(i));
      }
    });
    expect_red_black(file);
  }
  EXPECT_EQ(contents(file), expected);
  ViewSource src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mini_fat_sectors().size(), 2u);

  // Removing every other one keeps the tree valid; the freed entries are reused.
  std::size_t entries_before = r->entries().size();
  file = edit(file, [&](Editor& ed) {
    int n = 0;
    for (auto it = expected.begin(); it != expected.end();) {
      if (it->first != "/keep" && n++ % 2 == 0) {
        ASSERT_TRUE(ed.remove(it->first));
        it = expected.erase(it);
      } else {
        ++it;
      }
    }
  });
  expect_red_black(file);
  EXPECT_EQ(contents(file), expected);
  file = edit(file, [&](Editor& ed) {
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(ed.write("/t" + std::to_string(i), editor_pattern(5, 1)));
  });
  ViewSource src2(file);
  EXPECT_EQ(Reader::open(src2)->entries().size(), entries_before);
  expect_red_black(file);
}

TEST(CfbEditor, AddsFatAndDifatSectorsWhenTheFatIsFull) {
  // 109 FAT sectors with no free entry: the next sector needs a 110th FAT sector, which only a
  // DIFAT sector can list.
  const std::uint32_t total = 109 * 128;
  const std::uint32_t data_sectors = total - 109 - 1;  // less the FAT and one directory sector
  Bytes big = editor_pattern(std::size_t{data_sectors} * 512, 5);
  Bytes file = build_cfb({test::stream("big", big)});
  {
    ViewSource src(file);
    auto r = Reader::open(src);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->fat_sectors().size(), 109u);
    ASSERT_TRUE(r->difat_sectors().empty());
    ASSERT_EQ(file.size(), (total + 1) * 512u);
  }
  Bytes sig = editor_pattern(6000, 6);
  file = edit(std::move(file), [&](Editor& ed) { ASSERT_TRUE(ed.write("/" + kSig, sig)); });
  ViewSource src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->fat_sectors().size(), 110u);
  EXPECT_EQ(r->difat_sectors().size(), 1u);
  auto got = contents(file);
  EXPECT_EQ(got["/big"], big);
  EXPECT_EQ(got["/" + kSig], sig);
  EXPECT_EQ(r->fat()[r->fat_sectors().back()], kFatSector);
  EXPECT_EQ(r->fat()[r->difat_sectors().front()], kDifatSector);

  // Further FAT sectors go into the free slots of the existing DIFAT sector.
  Bytes more = editor_pattern(300 * 1024, 7);
  file = edit(std::move(file), [&](Editor& ed) { ASSERT_TRUE(ed.write("/more", more)); });
  ViewSource src2(file);
  auto r2 = Reader::open(src2);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_GE(r2->fat_sectors().size(), 114u);
  EXPECT_EQ(r2->difat_sectors(), r->difat_sectors());
  got = contents(file);
  EXPECT_EQ(got["/big"], big);
  EXPECT_EQ(got["/" + kSig], sig);
  EXPECT_EQ(got["/more"], more);
}

TEST(CfbEditor, EditsFilesWith4096ByteSectors) {
  Bytes file = build_cfb(package(), {.sector_shift = 12});
  auto expected = contents(file);
  file = edit(file, [&](Editor& ed) {
    ASSERT_TRUE(ed.remove("/" + kSigEx));
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(ed.write("/n" + std::to_string(i), editor_pattern(5000, 1)));
  });
  expected.erase("/" + kSigEx);
  for (int i = 0; i < 40; ++i) expected["/n" + std::to_string(i)] = editor_pattern(5000, 1);
  EXPECT_EQ(contents(file), expected);
  ViewSource src(file);
  auto r = Reader::open(src);
  ASSERT_TRUE(r);
  // Version 4 headers count their directory sectors.
  EXPECT_EQ(test::get_u32(file, 40), r->directory_sectors().size());
  EXPECT_GT(r->directory_sectors().size(), 1u);
}

TEST(CfbEditor, FailedFlushLeavesTheFileAsItWas) {
  const Bytes original = build_cfb(package(), {.free_sectors = 3});
  std::set<std::uint64_t> sizes;
  for (std::uint64_t budget : {0, 1, 511, 512, 2000, 5000, 9000, 13000}) {
    SCOPED_TRACE(budget);
    MemoryFile mem(original);
    test::FailingFile f(mem, budget);
    auto ed = Editor::open(f);
    ASSERT_TRUE(ed);
    ASSERT_TRUE(ed->remove("/" + kSigEx));
    ASSERT_TRUE(ed->write("/" + kSig, editor_pattern(12000, 3)));
    ASSERT_TRUE(ed->write("/mini", editor_pattern(100, 3)));
    auto flushed = ed->flush();
    if (!f.failed()) {
      ASSERT_TRUE(flushed);  // the budget covered the whole patch
      continue;
    }
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().text().find("磁盘空间不足"), std::string::npos);
    EXPECT_EQ(mem.bytes(), original);
    EXPECT_FALSE(ed->write("/x", editor_pattern(1, 1)));  // spent
    sizes.insert(budget);
  }
  EXPECT_GE(sizes.size(), 6u);
}

}  // namespace
}  // namespace tarvok::cfb

namespace tarvok::cfb {
namespace {

// Random damage to the tables of a small package: reading and editing must end in a value or an
// error, never in a crash, a hang or memory beyond the file's size (the sanitizer build checks).
TEST(CfbEditor, SurvivesDamagedTables) {
  const Bytes original = test::build_cfb(package());
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int opened = 0;
  for (int round = 0; round < 600; ++round) {
    Bytes file = original;
    for (int k = 0, n = 1 + static_cast<int>(next() % 4); k < n; ++k) {
      // Mostly the header and the table sectors; sometimes anywhere.
      std::size_t at =
          next() % 3 ? next() % 512 + (next() % 2) * (file.size() - 1536) : next() % file.size();
      file[std::min(at, file.size() - 1)] = static_cast<std::uint8_t>(next());
    }
    MemoryFile f(file);
    auto ed = Editor::open(f);
    if (!ed) continue;
    ++opened;
    for (const char* path : {"/small", "/big", "/Sub/inner"}) (void)ed->read(path);
    if (ed->write("/" + kSig, editor_pattern(next() % 6000 + 1, 1))) (void)ed->flush();
  }
  EXPECT_GT(opened, 40);
}

}  // namespace
}  // namespace tarvok::cfb
