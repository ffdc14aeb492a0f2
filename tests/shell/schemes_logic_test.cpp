/*
 * Exercises the string side of serving pages and images, with no window or web view involved. Page
 * requests are looked up in the table of embedded files, which is also compared with the front-end
 * build on disk. Image requests go through asset_url and asset_path, which must undo each other,
 * and display_box_of, which reads an optional size from the query. content_type_for and
 * header_lines supply what a response says about its content.
 */
#include "shell/schemes_logic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_file.h"

namespace tarvilo {
namespace {

// The comparisons are of pointers, so each spelling must lead to the very same table entry. A
// query or fragment is cut off first: "/?view=settings" becomes "/", which stands for the index
// page.
TEST(EmbeddedFiles, RootAndQueryServeTheIndexPage) {
  const EmbeddedFile* index = find_embedded("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(find_embedded("/"), index);
  EXPECT_EQ(find_embedded(""), index);
  EXPECT_EQ(find_embedded("/?view=settings"), index);
  EXPECT_EQ(find_embedded("/index.html#top"), index);
  EXPECT_EQ(find_embedded("/nothing-here.js"), nullptr);
  EXPECT_EQ(find_embedded("/INDEX.HTML"), nullptr) << "lookup is exact";
  // The view takes its length from the data, so no terminating NUL is needed.
  std::string_view html(reinterpret_cast<const char*>(index->data.data()), index->data.size());
  EXPECT_NE(html.find("<title>Tarvilo</title>"), std::string_view::npos);
  EXPECT_NE(html.find("id=\"root\""), std::string_view::npos);
}

TEST(EmbeddedFiles, EveryFileHasBytesAndAKnownType) {
  ASSERT_FALSE(embedded_files().empty());
  for (const auto& f : embedded_files()) {
    EXPECT_TRUE(f.path.starts_with("/")) << f.path;
    EXPECT_GT(f.data.size(), 0u) << f.path;
    // This type is the fallback for an unknown extension. A front-end file of a new kind fails
    // here until content_type_for learns its extension.
    EXPECT_NE(content_type_for(f.path), "application/octet-stream") << f.path;
  }
}

// The served bytes are the front-end build's output, byte for byte, and the
// table holds every file of it.
TEST(EmbeddedFiles, EqualTheFrontEndBuild) {
  const std::filesystem::path dist = std::filesystem::path(TARVILO_BINARY_DIR) / "ui" / "dist";
  // GTEST_SKIP returns from the test, so nothing below runs without the folder.
  if (!std::filesystem::exists(dist)) GTEST_SKIP() << "built without the front-end";
  std::set<std::string> on_disk;
  // Turns a file into the form of a table path: dist/manual/index.html becomes
  // "/manual/index.html".
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist))
    if (e.is_regular_file()) on_disk.insert("/" + std::filesystem::relative(e.path(), dist).generic_string());
  std::set<std::string> embedded;
  for (const auto& f : embedded_files()) {
    embedded.insert(std::string(f.path));
    // The leading slash has to go, because joining a folder with an absolute path would drop the
    // folder and read from the root.
    auto bytes = read_file(dist / std::string(f.path).substr(1));
    ASSERT_TRUE(bytes) << f.path;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size()), *bytes) << f.path;
  }
  // Finds files on disk that the table lacks; the reverse case already stopped the loop above.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(embedded.count("/index.html"));
  EXPECT_TRUE(embedded.count("/manual/index.html"));
}

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Both schemes say nosniff; only the page scheme carries the policy, and only
// the asset scheme may be read across schemes (by the application's pages).
TEST(HeaderLines, OfEachKindOfResponse) {
  const std::string policy = page_security_policy("/index.html");
  // Comparing whole lists makes the order of the lines count, and an extra line fails. An empty
  // policy or natural size leaves its lines out, as the next two checks show.
  EXPECT_EQ(header_lines({"text/html; charset=utf-8", false, {}, policy}),
            (HeaderLines{{"Content-Type", "text/html; charset=utf-8"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Content-Security-Policy", policy},
                         {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(header_lines({"image/jpeg", true, {}, {}}),
            (HeaderLines{{"Content-Type", "image/jpeg"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Access-Control-Allow-Origin", "app://localhost"},
                         {"Cache-Control", "no-cache"}}));
  // A page of another origin can read a header outside the standard short list only if the
  // response exposes it, so the size line comes with a second one naming it.
  EXPECT_EQ(header_lines({"image/jpeg", true, "6000x4000", {}}),
            (HeaderLines{{"Content-Type", "image/jpeg"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Access-Control-Allow-Origin", "app://localhost"},
                         {"Cache-Control", "no-cache"},
                         {"X-Natural-Size", "6000x4000"},
                         {"Access-Control-Expose-Headers", "X-Natural-Size"}}));
}

// Only the extension decides, in either case of letters: "photo.JPG" and "x.jpeg" are both
// image/jpeg.
TEST(ContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"photo.JPG", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"x.png", "image/png"},
      {"x.webp", "image/webp"},
      {"x.avif", "image/avif"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(AssetPath, RoundTripsAwkwardNames) {
  const char* paths[] = {
      "/tmp/with space/a b.jpg", "/tmp/hash#name.jpg", "/tmp/what?.jpg", "/tmp/写真/東京 #1?.jpg",
      "/tmp/100%.png",           "/tmp/plus+and&.png", "/tmp/ümlaut.webp",
  };
  for (const char* p : paths) {
    std::string url = asset_url(p);
    ASSERT_TRUE(url.starts_with("asset://localhost/")) << url;
    // Removes the scheme and host but keeps the slash after them, since asset_path expects an
    // absolute path.
    std::string encoded = url.substr(std::string("asset://localhost").size());
    // A bare "#" or "?" would end the path part of the URL, so "/tmp/what?.jpg" would lose its
    // extension.
    EXPECT_EQ(encoded.find_first_of("#? "), std::string::npos) << url;
    auto back = asset_path(encoded);
    ASSERT_TRUE(back) << back.error();
    // Compares the native bytes, so names outside ASCII must come back unchanged.
    EXPECT_EQ(back->native(), p);
  }
}

// The cases are no leading slash, an escape that is not hexadecimal, an escape with one digit, an
// encoded NUL and an empty path.
TEST(AssetPath, RefusesMalformedInput) {
  EXPECT_FALSE(asset_path("relative/path.jpg"));
  EXPECT_FALSE(asset_path("/tmp/%zz.jpg"));
  EXPECT_FALSE(asset_path("/tmp/trailing%2"));
  EXPECT_FALSE(asset_path("/tmp/nul%00.jpg")) << "a NUL would cut the path at the system call";
  EXPECT_FALSE(asset_path(""));
}

}  // namespace
}  // namespace tarvilo

namespace tarvilo {
namespace {

// There are three outcomes: a refusal, success without a size, and success with one. Each side may
// run from 1 to 16384, so 0 and 16385 are refused, and so is a number too large for the type. Text
// after "#" is not part of the query and is ignored.
TEST(DisplayBoxOf, ReadsTheDisplayFieldOfTheQueryOnly) {
  struct Case {
    const char* uri;
    bool ok;
    uint32_t width, height;  // 0 x 0: no display size asked for
  };
  const Case cases[] = {
      {"asset://localhost/p/a.jpg", true, 0, 0},
      {"asset://localhost/p/a.jpg?retry=1", true, 0, 0},
      {"asset://localhost/p/a.jpg?display=1200x800", true, 1200, 800},
      {"asset://localhost/p/a.jpg?v=3&display=1x16384#frag", true, 1, 16384},
      {"asset://localhost/p/a.jpg#display=10x10", true, 0, 0},
      {"asset://localhost/p/a.jpg?display=0x800", false, 0, 0},
      {"asset://localhost/p/a.jpg?display=16385x800", false, 0, 0},
      {"asset://localhost/p/a.jpg?display=1200", false, 0, 0},
      {"asset://localhost/p/a.jpg?display=12a0x800", false, 0, 0},
      {"asset://localhost/p/a.jpg?display=-1x800", false, 0, 0},
      {"asset://localhost/p/a.jpg?display=99999999999x1", false, 0, 0},
      {"asset://localhost/p/a.jpg?display=", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto box = display_box_of(c.uri);
    ASSERT_EQ(box.has_value(), c.ok) << c.uri;
    // A refused address has no value, so the checks below must not look inside it.
    if (!c.ok) continue;
    EXPECT_EQ(box->has_value(), c.width != 0) << c.uri;
    if (*box) {
      EXPECT_EQ((*box)->width, c.width) << c.uri;
      EXPECT_EQ((*box)->height, c.height) << c.uri;
    }
  }
}

}  // namespace
}  // namespace tarvilo
