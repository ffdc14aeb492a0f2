// The property setter's cost grows with its input, not with its square: a
// megabyte of descriptions, each with namespaces of its own, or a megabyte of
// attributes in one tag, is edited with memory a small multiple of the text.
// Memory is counted by this binary's operator new (peak bytes live during the
// call); time is compared with a sixteenth of the input in the same run, the
// figures are in bench/records.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/growth.h"
#include "xmp/rdf_properties.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace tarvilo {
namespace {

constexpr size_t kMegabyte = size_t{1} << 20;

// Peak bytes live during the call, beyond what was live before it.
template <typename F>
long long peak_bytes(F&& f) {
  long long before = g_live.load();
  g_peak.store(before);
  f();
  return g_peak.load() - before;
}


const std::vector<PropertySetting> kSettings = {
    {std::string(kXmpNs), "Rating", "xmp", std::string("4")},
    {std::string(kXmpNs), "Label", "xmp", std::string("Green")},
};

// The edit of a text made at a sixteenth of the size may take at most
// linearly less time.
template <typename Make>
void expect_linear_time(Make&& make) {
  const std::string small = make(kMegabyte / 16);
  const std::string large = make(kMegabyte);
  auto g = testing::measure_growth([&] { (void)edit_description_properties(small, kSettings); },
                                   [&] { (void)edit_description_properties(large, kSettings); });
  EXPECT_LT(g.ratio(), testing::linear_limit(16)) << g.small_seconds << " s against " << g.large_seconds << " s";
  std::printf("[ figures  ] %zu bytes: %.1f ms, %zu bytes: %.1f ms\n", small.size(), g.small_seconds * 1e3,
              large.size(), g.large_seconds * 1e3);
}

// Many descriptions, each declaring namespaces of its own under an rdf:RDF
// that declares many: the old setter copied every declaration in scope into
// every description.
std::string many_descriptions(size_t size) {
  std::string s = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + std::string(kRdfNs) + "\"";
  for (int k = 0; k < 2000; ++k) s += " xmlns:o" + std::to_string(k) + "=\"urn:outer:" + std::to_string(k) + "\"";
  s += ">";
  for (int k = 0; s.size() < size; ++k) {
    s += "<rdf:Description rdf:about=\"\" xmlns:d=\"urn:d:" + std::to_string(k) + "\" d:v=\"" + std::to_string(k) +
         "\"><d:w>x</d:w></rdf:Description>\n";
  }
  s += "</rdf:RDF></x:xmpmeta>";
  return s;
}

// One description whose start tag holds a megabyte of attributes: namespace
// declarations and properties in them.
std::string one_long_tag(size_t size) {
  std::string s = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + std::string(kRdfNs) +
                  "\"><rdf:Description rdf:about=\"\" xmlns:xmp=\"" + std::string(kXmpNs) + "\" xmp:Rating=\"1\"";
  for (int k = 0; s.size() < size; ++k) {
    std::string n = std::to_string(k);
    s += " xmlns:p" + n + "=\"urn:p:" + n + "\" p" + n + ":v=\"" + n + "\"";
  }
  s += "/></rdf:RDF></x:xmpmeta>";
  return s;
}

TEST(LinearCost, AMegabyteOfDescriptions) {
  const std::string text = many_descriptions(kMegabyte);
  std::expected<std::string, RdfEditError> out;
  long long peak = peak_bytes([&] { out = edit_description_properties(text, kSettings); });
  ASSERT_TRUE(out) << rdf_edit_error_text(out.error());
  EXPECT_NE(out->find("<xmp:Rating>4</xmp:Rating>"), std::string::npos);
  // Input, output and the scan's records: a few times the text.
  EXPECT_LT(peak, static_cast<long long>(12 * text.size())) << peak << " bytes";
  std::printf("[ figures  ] 1 MiB of descriptions: peak %.1f MiB\n", static_cast<double>(peak) / kMegabyte);
  expect_linear_time(many_descriptions);
}

TEST(LinearCost, AMegabyteOfAttributesInOneTag) {
  const std::string text = one_long_tag(kMegabyte);
  std::expected<std::string, RdfEditError> out;
  long long peak = peak_bytes([&] { out = edit_description_properties(text, kSettings); });
  ASSERT_TRUE(out) << rdf_edit_error_text(out.error());
  // The attribute is dropped from the rebuilt tag and the element added.
  EXPECT_EQ(out->find("xmp:Rating=\"1\""), std::string::npos);
  EXPECT_NE(out->find("<xmp:Rating>4</xmp:Rating><xmp:Label>Green</xmp:Label></rdf:Description>"),
            std::string::npos);
  EXPECT_LT(peak, static_cast<long long>(12 * text.size())) << peak << " bytes";
  std::printf("[ figures  ] 1 MiB of attributes in one tag: peak %.1f MiB\n", static_cast<double>(peak) / kMegabyte);
  expect_linear_time(one_long_tag);

  // The repeated-attribute check still finds a repeat at the end of a long tag.
  std::string repeated = text;
  repeated.insert(repeated.rfind("/>"), " p7:v=\"again\"");
  auto r = edit_description_properties(repeated, kSettings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail.rfind("duplicate attribute p7:v at byte ", 0), 0u) << r.error().detail;
  EXPECT_EQ(r.error().detail, "duplicate attribute p7:v at byte " + std::to_string(repeated.rfind(" p7:v") + 1));
}

TEST(LinearCost, TextsBeyondTheBoundAreRefused) {
  std::string text = "<a>" + std::string(kMaxRdfText, ' ') + "</a>";
  auto r = edit_description_properties(text, kSettings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, RdfEditFault::Xml);
  EXPECT_EQ(r.error().detail, "the text is larger than 16777216 bytes");
}

}  // namespace
}  // namespace tarvilo
