// Mutated XMP packets through the property setter: a text or an error, never
// a crash, and an answer that is itself parseable when the input was.
#include <gtest/gtest.h>

#include <random>

#include "xmp/rdf_properties.h"

namespace tarvilo {
namespace {

TEST(Robustness, PacketMutations) {
  const std::string seed =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"2\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "   <xmp:Label>Red</xmp:Label>\n   <dc:subject><rdf:Bag><rdf:li>a &amp; b</rdf:li></rdf:Bag></dc:subject>\n"
      "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
  const std::vector<PropertySetting> settings = {
      {std::string(kXmpNs), "Rating", "xmp", std::string("4")},
      {std::string(kXmpNs), "Label", "xmp", std::string("")},
      {std::string(kPhotoshopNs), "Urgency", "photoshop", std::nullopt},
  };
  // A fixed seed with plain modulo draws repeats the same mutations on every run.
  std::mt19937 rng(5);
  int edited = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 3);
    // Erasing can empty the string, and the modulo below would then divide by zero.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        // The modulus equals the number of listed characters, 11 here and 8 below, so the
        // literal's terminator is never picked.
        case 0: s[at] = "<>/=\"' &:x\n"[rng() % 11]; break;
        case 1: s.erase(at, 1 + rng() % 6); break;
        default: s.insert(at, 1, "<>/=\"'&;"[rng() % 8]); break;
      }
    }
    auto r = set_description_properties(s, settings);
    // A refusal is a valid outcome for a damaged packet.
    if (!r) continue;
    ++edited;
    // Feeding the answer back in proves that it still parses and has no duplicated property.
    ASSERT_TRUE(set_description_properties(*r, settings)) << s;
  }
  // Without this, the test would pass even if every mutation were refused.
  EXPECT_GT(edited, 0);
}

}  // namespace
}  // namespace tarvilo
