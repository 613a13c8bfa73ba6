/*
 * These tests check the embedded page assets and the context that app_context_builder produces.
 * AssetTable holds Brotli-compressed entries, and get decompresses an entry on every lookup of an
 * exact path. script_hashes gives sha256 source tokens for a page's scripts. The first test
 * compares the table against every file in the built page folder TARVOK_UI_DIST. Later tests use a
 * hand-made table, check the window, security, identity, icon and permission fields, and check
 * semantic version parsing.
 */
#include "app/app_context_builder.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "file_fixture.hpp"

namespace tarvok::app {
namespace {

const std::filesystem::path kPageFolder = TARVOK_UI_DIST;

TEST(Assets, EveryEmbeddedFileDecodesToThePageFolderBytes) {
  shell::AssetTable table(shell::embedded_assets());
  std::size_t files = 0;
  std::size_t scripts = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kPageFolder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The key is "/" followed by the relative path with forward slashes, so assets/app.js becomes
    // "/assets/app.js".
    std::string path =
        fmt::format("/{}", entry.path().lexically_relative(kPageFolder).generic_string());
    SCOPED_TRACE(path);
    auto bytes = table.get(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, test::read_file(entry.path()));
    if (entry.path().extension() == ".js") {
      ++scripts;
      auto digest = crypto::sha256_digest(*bytes);
      // A 32-byte digest encodes to 44 base64 characters. Adding "'sha256-" (8) and the closing
      // quote (1) gives 53, the length checked for every hash below.
      std::string hash = "'sha256-" + encoding::base64(digest) + "'";
      auto hashes = table.script_hashes("/index.html");
      EXPECT_NE(std::find(hashes.begin(), hashes.end(), hash), hashes.end());
    }
  }
  EXPECT_TRUE(table.get("/index.html").has_value());
  // The table holds exactly the folder's files and no extra entries.
  EXPECT_EQ(table.all().size(), files);
  ASSERT_EQ(table.script_hashes("/index.html").size(), scripts);
  for (const std::string& h : table.script_hashes("/index.html")) EXPECT_EQ(h.size(), 53u);

  // Lookup is exact: the root, a missing leading slash, a change of case or a trailing slash all
  // miss.
  for (const char* unknown : {"/", "", "index.html", "/INDEX.HTML", "/index.html/", "/nope.js"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(table.get(unknown).has_value());
  }
}

TEST(Assets, LookupDecompressesEachTimeAndADamagedEntryGivesNothing) {
  const std::string text = "<!doctype html><title>Tarvok</title>";
  // size starts as the encoder's upper bound and comes back as the real compressed length, which
  // the resize below then keeps.
  std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    packed.data()));
  packed.resize(size);
  std::vector<unsigned char> damaged = packed;
  // Halving the stream makes decoding fail. Each entry gives its path, the compressed bytes, the
  // compressed length and the decoded length.
  damaged.resize(damaged.size() / 2);
  const shell::EmbeddedAsset assets[] = {
      {"/index.html", packed.data(), packed.size(), text.size()},
      {"/cut.html", damaged.data(), damaged.size(), text.size()},
      {"/empty.txt", nullptr, 0, 0},
  };
  shell::AssetTable table({assets, {}});
  // A second lookup must decode again to the same bytes.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(table.get("/index.html"), Bytes(text.begin(), text.end()));
  EXPECT_FALSE(table.get("/cut.html").has_value());
  // Null data with zero lengths yields empty bytes rather than no value.
  EXPECT_EQ(table.get("/empty.txt"), Bytes{});
  EXPECT_TRUE(table.script_hashes("/index.html").empty());
}

TEST(AppContext, OneHiddenCentredMainWindowAndThePackage) {
  shell::AppContext c =
      app_context_builder(std::make_shared<shell::AssetTable>(shell::embedded_assets()));
  ASSERT_EQ(c.windows.size(), 1u);
  const shell::WindowEntry* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->title, "Tarvok 自助签名客户端");
  EXPECT_EQ(w->width, 1000u);
  EXPECT_EQ(w->height, 700u);
  EXPECT_EQ(w->min_width, 760u);
  EXPECT_EQ(w->min_height, 520u);
  EXPECT_TRUE(w->centred);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->create_at_start && w->resizable && w->closable && w->file_drop);
  EXPECT_FALSE(w->fullscreen || w->transparent || w->always_on_top || w->skip_taskbar);
  EXPECT_EQ(w->additional_browser_args, "--disable-features=CalculateNativeWinOcclusion");
  EXPECT_EQ(c.security.content_security_policy,
            "default-src 'self'; script-src 'self'; object-src 'none'; "
            "style-src 'self' 'unsafe-inline'");
  EXPECT_FALSE(c.security.global_script_object);
  EXPECT_TRUE(c.plugins.empty());

  EXPECT_EQ(c.identity.product_name, "Tarvok");
  EXPECT_EQ(c.identity.version, "2.4.0");
  EXPECT_EQ(c.package.version, (shell::SemanticVersion{2, 4, 0, "", ""}));
  EXPECT_EQ(c.package.description, "Tarvok Client GUI");
  EXPECT_EQ(c.package.package_name, "tarvok-gui");

  EXPECT_EQ(c.icon.width, 32u);
  EXPECT_EQ(c.icon.height, 32u);
  // 32 × 32 pixels at 4 RGBA bytes each gives 4096.
  EXPECT_EQ(c.icon.rgba.size(), 4096u);
  ASSERT_NE(c.assets, nullptr);
  EXPECT_TRUE(c.assets->get("/index.html").has_value());
  // Every grant is for local pages in "main" only, and nothing is denied.
  EXPECT_TRUE(c.permissions.denied.empty());
  // Every permission key carries exactly one grant.
  for (const auto& [key, grants] : c.permissions.allowed) {
    SCOPED_TRACE(key);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_TRUE(grants[0].local_only);
    EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"main"}));
    EXPECT_TRUE(grants[0].webviews.empty());
  }
}

TEST(AppContext, SemanticVersions) {
  struct Case {
    const char* text;
    std::optional<shell::SemanticVersion> version;
  };
  // A version needs three numeric parts without leading zeros. A prerelease follows '-' and build
  // data follows '+', and a '-' after the '+' stays in the build part, as "b-1" shows.
  const Case cases[] = {
      {"2.4.0", shell::SemanticVersion{2, 4, 0, "", ""}},
      {"1.2.3-beta.1+build.5", shell::SemanticVersion{1, 2, 3, "beta.1", "build.5"}},
      {"1.2.3+b-1", shell::SemanticVersion{1, 2, 3, "", "b-1"}},
      {"1.2", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = shell::parse_semantic_version(c.text);
    EXPECT_EQ(v.has_value(), c.version.has_value());
    if (v && c.version) {
      EXPECT_EQ(*v, *c.version);
    }
  }
}

}  // namespace
}  // namespace tarvok::app
