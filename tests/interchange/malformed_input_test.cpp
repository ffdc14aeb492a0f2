// Every XML reader of the interchange against malformed input: two roots,
// text outside the root, unknown entities, files cut anywhere, a megabyte of
// attributes or of nesting. Each answers an error text (or, for large valid
// input, a result) without crashing, and in time that grows with the input:
// an input sixteen times larger takes about sixteen times as long, where a
// quadratic reader would take 256. Run under the sanitizers too.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/fixtures.h"
#include "nikon/nksc_edits.h"
#include "nikon/nksc_export.h"
#include "nikon/xmp_export.h"
#include "records/jpeg_mirror.h"
#include "records/jpeg_segments.h"
#include "tests/interchange/interchange_test_util.h"
#include "tests/support/growth.h"
#include "tests/support/temp_dir.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using testing::spit;

constexpr size_t kMegabyte = size_t{1} << 20;
// The growth checks' inputs: half a megabyte and a sixteenth of that.
constexpr size_t kLarge = kMegabyte / 2;
constexpr size_t kGrowth = 16;

// An input of about the given size, for the growth checks.
using SizedInput = std::function<std::string(size_t)>;

// `check` runs on the input made at both sizes; the larger may not take more
// than linearly longer.
void expect_linear(const SizedInput& make, const std::function<void(const std::string&)>& check,
                   const std::string& what) {
  const std::string small = make(kLarge / kGrowth);
  const std::string large = make(kLarge);
  auto g = testing::measure_growth([&] { check(small); }, [&] { check(large); });
  EXPECT_LT(g.ratio(), testing::linear_limit(kGrowth))
      << what << ": " << g.small_seconds << " s for " << small.size() << " bytes, " << g.large_seconds << " s for "
      << large.size();
}

std::string many_attributes(size_t bytes, bool duplicate) {
  std::string a;
  for (size_t i = 0; a.size() < bytes; ++i) a += " a" + std::to_string(i) + "=\"v\"";
  if (duplicate) a += " a0=\"again\"";
  return a;
}

std::string deep(size_t levels) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += "<d>";
  for (size_t i = 0; i < levels; ++i) s += "</d>";
  return s;
}

// ---- The edit-history reader --------------------------------------------

TEST(MalformedEditXml, TableThroughParserAndMerge) {
  std::string good = "<userData><filter id=\"nikon::WhiteBalance\"><active>true</active></filter></userData>";
  std::vector<std::string> bad = {
      "<userData/><userData/>",
      "junk<userData/>",
      "<userData/>junk",
      "<userData a=\"&nope;\"/>",
      "<userData a=\"&#0;\"/>",
      "<userData a=\"&#xD800;\"/>",
      "<userData><filter></userData>",
      "<!DOCTYPE u [<!ENTITY e \"x\">]><userData a=\"&e;\"/>",
      "\xEF\xBB\xBF<userData/>",
  };
  for (size_t cut = 0; cut < good.size(); cut += 3) bad.push_back(good.substr(0, cut));
  auto refused = [](const std::string& text) {
    auto nodes = parse_edit_xml(text);
    EXPECT_FALSE(nodes) << text.substr(0, 80);
    if (!nodes) {
      EXPECT_FALSE(nodes.error().empty());
    }
    auto merged = merge_edit_history(text, Sidecar{}, std::nullopt, std::nullopt);
    EXPECT_FALSE(merged) << text.substr(0, 80);
  };
  for (const auto& text : bad) refused(text);

  // Large malformed inputs are refused too, in linear time.
  const std::vector<std::pair<std::string, SizedInput>> sized = {
      {"repeated attribute", [](size_t n) { return "<userData" + many_attributes(n, true) + "/>"; }},
      {"unclosed nesting", [](size_t n) { return "<userData>" + deep(n / 3).substr(0, n) + "</userData>"; }},
  };
  for (const auto& [what, make] : sized) expect_linear(make, refused, what);
}

TEST(MalformedEditXml, LargeValidInputStaysLinear) {
  const std::vector<std::pair<std::string, SizedInput>> sized = {
      {"attributes", [](size_t n) { return "<userData" + many_attributes(n, false) + "/>"; }},
      {"nesting", [](size_t n) { return "<userData>" + deep(n / 7) + "</userData>"; }},
      {"filters",
       [](size_t n) {
         std::string filters = "<userData>";
         for (int i = 0; filters.size() < n; ++i)
           filters += "<filter id=\"f" + std::to_string(i) + "\"><active>true</active><parameters/></filter>";
         return filters + "</userData>";
       }},
  };
  Sidecar s;
  s.develop.nikon = NikonDevelop{};
  s.develop.nikon->noise_reduction = 2;
  s.transform.crop = CropRect{0, 0, 1, 1};
  auto merges = [&](const std::string& text) {
    auto merged = merge_edit_history(text, s, std::make_pair(600u, 400u), std::nullopt);
    EXPECT_TRUE(merged) << merged.error();
  };
  for (const auto& [what, make] : sized) expect_linear(make, merges, what);
}

// ---- The NKSC document and its packet -------------------------------------

class MalformedNksc : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path photo = dir / "M.NEF";
  fs::path file = dir / "NKSC_PARAM" / "M.NEF.nksc";
  void SetUp() override {
    spit(photo, "nef");
    fs::create_directories(file.parent_path());
  }
  NkscQueries queries() {
    NkscQueries q;
    q.full_size = [](const fs::path&) -> Result<std::pair<uint32_t, uint32_t>> { return std::make_pair(60u, 40u); };
    q.auto_white_balance = [](const fs::path&) -> Result<std::pair<uint32_t, double>> { return fail("none"); };
    return q;
  }
  // Writes the body, runs the export; the answer and whether the file kept it.
  std::pair<Result<std::vector<std::string>>, bool> run(const std::string& body, const Sidecar& s = Sidecar{}) {
    spit(file, body);
    auto r = write_nksc(photo, NkscRatingLabel{std::make_pair(1u, std::string("Red")), 2}, s, queries());
    return {r, slurp(file) == body};
  }
};

std::string with_description_attributes(const std::string& doc, const std::string& attrs) {
  std::string d = doc;
  std::string at = "rdf:about=\"core-sidear-tags/1.0\"";
  d.insert(d.find(at) + at.size(), attrs);
  return d;
}

TEST_F(MalformedNksc, TableLeavesTheFileAlone) {
  std::string good = nksc_template(encode_rating_label_packet(empty_rating_label_packet()));
  std::string edits = "<nine:NineEdits xmlns:nine=\"http://ns.nikon.com/nine/1.0/\">&lt;userData&gt;</nine:NineEdits>";
  std::string with_bad_history = good;
  with_bad_history.insert(with_bad_history.find("      </rdf:Description>"), edits);
  std::string bad_packet_xml = nksc_template(encode_rating_label_packet("<x:xmpmeta><a></x:xmpmeta>"));
  std::string packet_two_roots = nksc_template(encode_rating_label_packet("<a/><b/>"));
  std::vector<std::string> bad = {
      good + good,
      "text" + good,
      good + "text",
      with_description_attributes(good, " a=\"&nope;\""),
      with_bad_history,
      bad_packet_xml,
      packet_two_roots,
      "<a>" + deep(50000) + "</b>",
  };
  // Cut anywhere before the root's end tag (the packet trailer after it is
  // optional).
  for (size_t cut = 0; cut < good.find("</x:xmpmeta>") + 12; cut += 7) bad.push_back(good.substr(0, cut));
  for (size_t i = 0; i < bad.size(); ++i) {
    auto [r, kept] = run(bad[i]);
    EXPECT_FALSE(r) << "case " << i;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
    EXPECT_TRUE(kept);
  }
  expect_linear([&](size_t n) { return with_description_attributes(good, many_attributes(n, true)); },
                [&](const std::string& body) { EXPECT_FALSE(run(body).first); }, "repeated attribute");
  EXPECT_FALSE(fs::exists(dir / "tarvilo"));  // nothing backed up
}

TEST_F(MalformedNksc, LargeValidDocumentStaysLinear) {
  std::string good = nksc_template(encode_rating_label_packet(empty_rating_label_packet()));
  std::string big = with_description_attributes(good, many_attributes(kMegabyte, false));
  Sidecar s;
  s.transform.rotation = 3;
  expect_linear([&](size_t n) { return with_description_attributes(good, many_attributes(n, false)); },
                [&](const std::string& body) {
                  auto [r, kept] = run(body, s);
                  EXPECT_TRUE(r) << r.error();
                  EXPECT_FALSE(kept);
                },
                "attributes");
  auto [r, kept] = run(big, s);
  ASSERT_TRUE(r) << r.error();
  // Everything outside the packet and the new history is as it was.
  std::string after = slurp(file);
  // (the start tag of the description gains the declaration of nine).
  size_t tag_end = big.find("xmlns:astype");
  EXPECT_EQ(after.substr(0, tag_end), big.substr(0, tag_end));
  EXPECT_EQ(after.substr(after.find("\n         <sdc:about>"), 100), big.substr(big.find("\n         <sdc:about>"), 100));
}

// ---- A JPEG's own XMP -----------------------------------------------------

TEST(MalformedJpegXmp, TableLeavesThePhotoAlone) {
  ScratchDir dir;
  fixtures::JpegSpec spec;
  auto bytes = fixtures::make_jpeg(spec);
  std::string jpeg(bytes.begin(), bytes.end());
  std::string good =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\"/></rdf:RDF></x:xmpmeta>";
  std::vector<std::string> bad = {
      good + good, "text" + good, good + "<!-- ok -->text", "<x:xmpmeta a=\"&nope;\"/>",
      "<x:xmpmeta" + many_attributes(60000, true) + "/>",
  };
  for (size_t cut = 0; cut + 10 < good.size(); cut += 9) bad.push_back(good.substr(0, cut));
  for (const auto& packet : bad) {
    auto segs = split_jpeg_segments(jpeg);
    ASSERT_TRUE(segs);
    JpegSegment x;
    x.marker = 0xE1;
    x.payload = std::string(xmp_signature()) + packet;
    segs->insert(segs->begin() + 1, x);
    std::string photo = *join_jpeg_segments(*segs);
    spit(dir / "p.jpg", photo);
    auto r = export_xmp_task({{dir / "p.jpg", Sidecar{}}}, dir.path);
    EXPECT_FALSE(r) << packet.substr(0, 80);
    EXPECT_EQ(slurp(dir / "p.jpg"), photo);
  }
}

}  // namespace
}  // namespace tarvilo
