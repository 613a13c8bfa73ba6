/*
 * Checks that detect_apple_format reports Pkg for content starting "xar!", Dmg when "koly" sits
 * exactly 512 bytes before the end, and None for anything else, including content too short for
 * either mark. Each case is written to a temporary file, opened read-only, and detected through
 * its descriptor. A detection error fails the case even where None is expected.
 */
#include "sign/apple_format.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "platform/unique_fd.hpp"

namespace tarvok::sign {
namespace {

namespace fs = std::filesystem;

class AppleFormatTest : public testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    return temp_.put(name, to_bytes(content));
  }

  test::TempDir temp_;
  // Declared after temp_, so temp_ is already built when this reference is bound to its path.
  const fs::path& dir_ = temp_.path();
};

TEST_F(AppleFormatTest, RecognisesPackagesAndDiskImagesOnly) {
  std::string dmg(2048, '\0');
  // The trailer mark goes at size minus 512, here offset 1536 of 2048.
  dmg.replace(dmg.size() - 512, 4, "koly");
  std::string short_koly = "koly" + std::string(507, 'x');  // 511 bytes: too short for a trailer
  std::string exact_koly = "koly" + std::string(508, 'x');  // 512 bytes: trailer at offset 0
  struct Case {
    const char* name;
    std::string content;
    AppleFormat expected;
  };
  const Case cases[] = {
      {"a.pkg", "xar!rest", AppleFormat::Pkg},
      {"a.dmg", dmg, AppleFormat::Dmg},
      {"short", short_koly, AppleFormat::None},
      {"exact", exact_koly, AppleFormat::Dmg},
      {"tiny", "xa", AppleFormat::None},
      {"empty", "", AppleFormat::None},
      {"a.exe", "MZ" + std::string(1000, '\0'), AppleFormat::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::UniqueFd fd(::open(write(c.name, c.content).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto r = detect_apple_format(fd.get());
    EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    // Reading *r without a value would be invalid, so a failed detection ends the case here.
    if (!r) continue;
    EXPECT_EQ(*r, c.expected);
  }
}

}  // namespace
}  // namespace tarvok::sign
