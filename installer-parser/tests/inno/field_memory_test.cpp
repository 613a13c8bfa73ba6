// Header streams whose length and count fields declare far more than a listing's memory: each
// buffer they size is charged to the listing's account before it is allocated, so the reading
// stops at the account's bound, says so, and gives back all it held.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.hpp"
#include "bounded_child.hpp"
#include "file_fixture.hpp"
#include "inno_synth/writer.hpp"
#include "lister/lister.hpp"
#include "listing/account.hpp"
#include "synth_support.hpp"

namespace tarvok::test {
namespace {

// A run of zeros that packs to a few kilobytes and decodes to more than any bound below.
constexpr std::size_t kRun = 40u << 20;
constexpr std::uint64_t kAccount = 16u << 20;
// Room for the test, the account and the decoders, far from the run itself.
constexpr std::uint64_t kAddressLimit = 48ull << 20;
constexpr unsigned kSeconds = 20;

Bytes counted(std::string_view text) {
  synth::Writer w;
  w.counted(as_bytes(text));
  return w.bytes;
}

// One marked field in the header, in a language, in a custom message and in the wizard images.
synth::SynthSetup marked_setup() {
  synth::SynthSetup s;
  s.version = version(5, 6, 0);
  s.app_name_bytes = to_bytes("HEADERFIELD");
  synth::SynthLanguage language;
  language.language_name = to_bytes("LANGFIELD");
  s.languages = {language};
  s.messages = {{"MSGNAME", to_bytes("MSGVALUE"), 0}};
  s.wizard_image = true;
  return s;
}

// The installer whose primary stream is cut where `needle` starts: `word` takes its place, then
// the run of zeros, which ends the stream.
Bytes crafted(ByteView needle, std::uint32_t word) {
  const synth::SynthSetup s = marked_setup();
  Bytes primary = synth::primary_stream(s);
  const auto at = std::search(primary.begin(), primary.end(), needle.begin(), needle.end());
  if (at == primary.end()) throw std::runtime_error("marker not in the primary stream");
  primary.erase(at, primary.end());
  synth::Writer w;
  w.u32(word);
  w.zeros(kRun);
  primary.insert(primary.end(), w.bytes.begin(), w.bytes.end());
  synth::Writer data;
  data.raw(s.version.text());
  data.raw(synth::header_stream(s.version, primary, synth::StreamCompression::Compressed));
  data.raw(synth::header_stream(s.version, synth::secondary_stream(s),
                                synth::StreamCompression::Compressed));
  return synth::installer(data.bytes, synth::Container::Resource);
}

struct Case {
  const char* name;
  Bytes needle;
  std::uint32_t word;
};

std::vector<Case> cases() {
  synth::Writer one_image;
  one_image.u32(1);
  one_image.raw(counted("BM image"));
  return {
      {"setup header text", counted("HEADERFIELD"), 0xFFFFFFF0u},
      {"language entry bytes", counted("LANGFIELD"), 0xFFFFFFF0u},
      {"custom message name text", counted("MSGNAME"), 0xFFFFFFF0u},
      {"wizard image", counted("BM image"), 0xFFFFFFF0u},
      // Every image empty: four bytes of the stream each, a slot of the list each.
      {"wizard image count", one_image.bytes, 0x7FFFFFFFu},
  };
}

TEST(InnoFieldMemory, LargeFieldsStopAtTheAccountsBound) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes installer = crafted(c.needle, c.word);
    const ChildOutcome outcome = run_bounded(
        [&] {
          listing::ListingAccount account(0, kAccount);
          const ViewSource source(installer);
          ReadWindow window(source);
          const auto info = inno::read_inno_installer(window, account);
          if (info) return 1;
          if (info.error().text().find("listing's memory") == std::string::npos) return 2;
          return account.memory_used() == 0 ? 0 : 3;
        },
        kAddressLimit, kSeconds);
    EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  }
}

// Through the lister, with a listing's whole memory: the report names the bound instead of
// guessing at an odd layout.
TEST(InnoFieldMemory, ListerReportsTheMemoryBound) {
  const TempDir dir;
  const std::string path = dir.put("setup.exe", crafted(cases().back().needle, 0x7FFFFFFFu));
  const ChildOutcome outcome = run_bounded(
      [&] {
        const auto got = lister::list_installer_files(path, lister::ListerEnvironment{});
        if (got) return 1;
        const std::string& report = got.error().text();
        if (report.find("内存上限") == std::string::npos) return 2;
        return report.find("不是标准布局") == std::string::npos ? 0 : 3;
      },
      256ull << 20, kSeconds);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

// A language's texts and a custom message's value wait as bytes until their encoding is known;
// decoding each takes up to three bytes of UTF-8 per stored byte, charged while it is decoded. An
// account with room for the stored bytes and not for their decoding stops the reading; one with
// room for both reads it.
TEST(InnoFieldMemory, DecodedLanguageAndMessageTextsAreCharged) {
  constexpr std::size_t kText = 8u << 20;
  synth::SynthSetup language_text = marked_setup();
  language_text.languages[0].language_name = Bytes(kText, 'a');
  synth::SynthSetup message_value = marked_setup();
  message_value.messages[0].value = Bytes(kText, 'a');
  const struct {
    const char* name;
    Bytes installer;
  } cases[] = {
      {"language name", synth::installer(language_text)},
      {"custom message value", synth::installer(message_value)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [account_bytes, reads] :
         {std::pair{2 * kText + (4u << 20), false}, std::pair{4 * kText + (4u << 20), true}}) {
      SCOPED_TRACE(account_bytes);
      listing::ListingAccount account(0, account_bytes);
      const ViewSource source(c.installer);
      ReadWindow window(source);
      const auto info = inno::read_inno_installer(window, account);
      EXPECT_EQ(info.has_value(), reads);
      if (!info) {
        EXPECT_NE(info.error().text().find("listing's memory"), std::string::npos)
            << info.error().text();
      }
      EXPECT_EQ(account.memory_used(), 0u);
    }
  }
}

// Made in a child of its own: the measured child starts with the test process's pages.
std::string put_in_child(const TempDir& dir, const std::string& name,
                         const std::function<Bytes()>& make) {
  const ChildOutcome made = run_bounded(
      [&] {
        dir.put(name, make());
        return 0;
      },
      4ull << 30, kSeconds * 6);
  if (!made.succeeded()) throw std::runtime_error(name + ": " + made.describe());
  return (dir.path() / name).string();
}

// The page asks once per chosen file and lets earlier calls run on: twelve heavy Inno listings and
// three NSIS ones that fill their accounts, asked at once, wait their turn at the program's gate,
// and what each gave back stays given back, so the process stays within its bound instead of
// adding up what every thread once held. The child's address space is left wide (every thread
// reserves a stack and an arena); its resident peak is one measure. The peak alone comes near the
// bound when the heaps keep what was freed, by how the allocator happened to place the listings;
// what stays resident once every listing has ended shows the keeping whatever the order.
TEST(InnoFieldMemory, ListingsAtOnceStayWithinTheProgramsBound) {
  // The sanitizers add memory of their own and keep what is freed in their own allocator, out of
  // reach of what gives the heap back, so there memory is not measured and a smaller shape keeps
  // the run short.
  constexpr unsigned kFiles = kAddressLimitApplies ? 45'000 : 3'000;
  constexpr unsigned kInnoCalls = 12;
  constexpr unsigned kNsisCalls = 3;
  const TempDir dir;
  const std::string inno =
      put_in_child(dir, "heavy.exe", [] { return synth::many_files_installer(kFiles, 600); });
  const std::string nsis = put_in_child(dir, "nsis.exe", [] { return full_account_installer(); });
  const ChildOutcome outcome = run_bounded(
      [&] {
        const std::uint64_t resident_before = resident_now();
        // Each listing keeps to its own account, so every Inno one shows the same rows, cut at
        // the listing's bounds, whatever else runs.
        std::mutex mutex;
        std::vector<std::string> inno_heads;
        unsigned nsis_listed = 0;
        std::vector<std::thread> calls;
        for (unsigned i = 0; i < kInnoCalls + kNsisCalls; ++i) {
          const bool is_inno = i % 5 != 4;
          calls.emplace_back([&, is_inno] {
            const auto got =
                lister::list_installer_files(is_inno ? inno : nsis, lister::ListerEnvironment{});
            const std::lock_guard lock(mutex);
            if (!got || got->is_inno != is_inno) return;
            if (is_inno && !got->files.empty()) {
              inno_heads.push_back(
                  fmt::format("{} rows, {}", got->file_count, fmt::join(got->warnings, " ")));
            }
            if (!is_inno && got->file_count == 1 && got->warnings.empty()) ++nsis_listed;
          });
        }
        for (std::thread& call : calls) call.join();
        if (!inno_heads.empty()) std::printf("each Inno listing: %s\n", inno_heads[0].c_str());
        const bool same =
            std::all_of(inno_heads.begin(), inno_heads.end(),
                        [&](const std::string& head) { return head == inno_heads[0]; });
        if (inno_heads.size() != kInnoCalls || !same || nsis_listed != kNsisCalls) return 1;
        // With every listing ended, what the program holds beside the listings is all that may
        // stay.
        const std::uint64_t resident_after = resident_now();
        const std::uint64_t kept =
            resident_after > resident_before ? resident_after - resident_before : 0;
        std::printf("resident after the listings: %llu MiB more than before them\n",
                    static_cast<unsigned long long>(kept >> 20));
        return kAddressLimitApplies && kept > lister::kProgramOwnMemory ? 2 : 0;
      },
      4ull << 30, kSeconds * (kInnoCalls + kNsisCalls));
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  std::printf("%u listings at once: %s\n", kInnoCalls + kNsisCalls, outcome.describe().c_str());
  if (kAddressLimitApplies) {
    EXPECT_LE(outcome.peak_kib << 10, lister::kProgramMemoryBound) << outcome.describe();
  }
}

}  // namespace
}  // namespace tarvok::test
