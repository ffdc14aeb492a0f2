/*
 * Pins down, with small literal documents, how NX Studio's edit-history XML is parsed, changed in
 * place and rebuilt from a sidecar. The tests climb in layers: first the parser and the splicing
 * of elements, then the Picture Control records and the crop arithmetic, and last
 * merge_edit_history, which brings these together. Expected results are mostly exact text, bytes
 * or pixel numbers, so a change in element order, whitespace or error wording shows up as a
 * failure. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/base64.h"
#include "nikon/nksc_edits.h"

namespace tarvilo {
namespace {

// Bytes as uppercase pairs with a space between them, so 0x4E gives d[4] and d[14], "4E". The loop
// variable is unsigned because a negative char shifted right would index before the table.
std::string hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Offsets count bytes from the start of the text. "<userData>" is 10 long, so an empty element has
// its content start and end both at 10. The self-closing form has no content, and its end is 11,
// one past the ">".
TEST(EditXml, ParseShapes) {
  auto open = parse_edit_xml("<userData></userData>");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_TRUE((*open)[0].is_open);
  EXPECT_EQ((*open)[0].content_start, 10u);
  EXPECT_EQ((*open)[0].content_end, 10u);
  auto closed = parse_edit_xml("<userData/>");
  ASSERT_TRUE(closed);
  EXPECT_FALSE((*closed)[0].is_open);
  EXPECT_EQ((*closed)[0].end, 11u);
  // A declaration, comments and whitespace may surround the root. Nodes come back as a flat list
  // in document order, with parent holding an index: the root u is 0 and b, at 1, points back to
  // it. Entities in attribute values are already decoded.
  auto withdecl = parse_edit_xml("<?xml version=\"1.0\"?>\n<!-- c --><u a=\"&lt;&#65;\"><b/></u>\n<!-- after -->\n");
  ASSERT_TRUE(withdecl) << withdecl.error();
  EXPECT_EQ((*withdecl)[0].attributes[0].second, "<A");
  EXPECT_EQ((*withdecl)[1].parent, size_t{0});
}

// The error column is a piece of the expected message, not the whole, since some messages continue
// with details after the colon. An empty column means that the text must parse.
TEST(EditXml, MalformedDocuments) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"x<userData/>", "NX Studioの現像XMLの外側に文字列があります"},
      {"<userData/>tail", "NX Studioの現像XMLの外側に文字列があります"},
      {"<a/><b/>", "NX Studioの現像XMLにルートが複数あります"},
      {"<userData>", "NX Studioの現像XMLが空または未完了です"},
      {"", "NX Studioの現像XMLが空または未完了です"},
      {"  \n", "NX Studioの現像XMLが空または未完了です"},
      {"<a></b>", "NX Studioの現像XMLが不正です: "},
      {"<a>&unknown;</a>", ""},  // text content is never unescaped
      {"<a x=\"&unknown;\"/>", "unknown"},
      {"<a x=1/>", "NX Studioの現像XMLが不正です: "},
      {"</a>", "NX Studioの現像XMLの終了タグが不正です"},
  };
  for (const auto& c : cases) {
    auto r = parse_edit_xml(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(EditXml, ApplyEntriesSplicesAndAppends) {
  // A self-closing root has to be opened into a start and an end tag before it can take a child.
  auto r = apply_entries("<userData/>", {raw_element("filter", std::make_pair(std::string("id"), std::string("f")),
                                                     "<filter id=\"f\"/>")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "<userData><filter id=\"f\"/></userData>");

  std::string doc = "<p>\n  <a>1</a>\n  <!-- keep -->\n  <integer name=\"X\" other='q'>2</integer>\n</p>";
  // One entry for each way of matching. The element a is found by tag and replaced where it
  // stands. The integer is found by tag and name and replaced whole, so its other='q' attribute
  // goes. There is no c yet, so it is added right before the root's end tag, after the last
  // newline. The comment and the indentation stay as they were.
  std::vector<EditEntry> all = {integer_element("a", 5), named_integer("integer", "X", -3), bool_element("c", true)};
  auto once = apply_entries(doc, all);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once,
            "<p>\n  <a>5</a>\n  <!-- keep -->\n  <integer name=\"X\">-3</integer>\n<c>true</c></p>");
  // Applying the entries one at a time must give the same text as applying them together. This
  // catches offsets that go stale once an earlier replacement has changed the length, as the
  // integer element does here.
  std::string step = doc;
  for (const auto& e : all) step = *apply_entries(step, {e});
  EXPECT_EQ(step, *once);
}

TEST(EditXml, DuplicatesAndNesting) {
  // Two siblings with the same id leave it unclear which one is meant, so both setting and
  // removing refuse instead of taking the first.
  std::string doc =
      "<userData><filter id=\"nikon::WhiteBalance\"/><filter id=\"nikon::WhiteBalance\"/></userData>";
  auto r = set_filter_parameters(doc, "nikon::WhiteBalance", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NX Studioの現像XMLに filter が複数あります");
  EXPECT_FALSE(remove_filter(doc, "nikon::WhiteBalance"));
  // The inner filter is not a sibling of the outer one, so the outer still counts as unique.
  // Removing it takes the whole element with the inner filter in it.
  std::string nested =
      "<userData><filter id=\"nikon::WhiteBalance\"><x><filter id=\"nikon::WhiteBalance\"/></x></filter></userData>";
  EXPECT_TRUE(remove_filter(nested, "nikon::WhiteBalance"));
  EXPECT_EQ(*remove_filter(nested, "nikon::WhiteBalance"), "<userData></userData>");
  // Only the first attribute with the key counts.
  auto first = parse_edit_xml("<u><filter id=\"a\" id=\"b\"/></u>");
  if (first) {
    EXPECT_TRUE(*find_unique_child(*first, "filter", std::make_pair(std::string("id"), std::string("a"))));
    EXPECT_FALSE(*find_unique_child(*first, "filter", std::make_pair(std::string("id"), std::string("b"))));
  }
}

TEST(EditXml, SetFilterParametersAddsAndActivates) {
  // A filter that does not exist yet is created with active first and parameters second, and the
  // new entries go inside parameters.
  auto r = set_filter_parameters("<userData></userData>", "nikon::ExposureSettings",
                                 {bool_element("ApplyGain", true), named_float("double", "g", 0.3f)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "<userData><filter id=\"nikon::ExposureSettings\"><active>true</active><parameters><ApplyGain>true"
            "</ApplyGain><double name=\"g\">0.3</double></parameters></filter></userData>");
  // With an existing filter, the edit turns active from false to true and replaces ApplyGain in
  // place. The comment and the unrelated k must survive.
  auto kept = set_filter_parameters(
      "<userData><filter id=\"x\"><active>false</active><!--n--><parameters><k>1</k><ApplyGain>false</ApplyGain>"
      "</parameters></filter></userData>",
      "x", {bool_element("ApplyGain", true)});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept,
            "<userData><filter id=\"x\"><active>true</active><!--n--><parameters><k>1</k><ApplyGain>true</ApplyGain>"
            "</parameters></filter></userData>");
}

TEST(EditXml, NumberFormatsAndBase64Lines) {
  struct Case {
    float v;
    // Floats are written with few digits and without an exponent: 0.1f is "0.1", not the longer
    // decimal expansion of its binary value, and 1e-7f is spelled out. Whole numbers get no
    // decimal point, and negative zero keeps its sign.
    const char* text;
  } cases[] = {{3, "3"}, {-0.5f, "-0.5"}, {0.1f, "0.1"}, {-0.0f, "-0"}, {0.3f, "0.3"}, {1e-7f, "0.0000001"},
               {1e10f, "10000000000"}};
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text);
  // 248 bytes make 83 groups of three, the last one padded, so 332 base64 characters. The 6
  // newlines bring the text to 338.
  std::string lines = encode_base64_lines(std::string(248, 'x'));
  EXPECT_EQ(lines.size(), 338u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6);
  EXPECT_EQ(named_integer("integer", "A", 5).text, "<integer name=\"A\">5</integer>");
  // Text given to data_element is escaped, so a value may contain "<". binary_element receives
  // base64, which has no characters that need escaping.
  EXPECT_EQ(data_element("app:x", "a<b").text, "<data id=\"app:x\">a&lt;b</data>");
  EXPECT_EQ(binary_element("QQ==").text, "<binary name=\"Data\">QQ==</binary>");
}

// ---- Picture Control ----------------------------------------------------

TEST(PictureControl, RecordBytes) {
  // Record length depends on the code: 248, 52 and 392 bytes for the three tried here. The slices
  // check the start, a place in the middle and the very end, as 234 + 14 = 248.
  auto std2 = picture_control_record(2);
  ASSERT_TRUE(std2);
  ASSERT_EQ(std2->size(), 248u);
  EXPECT_EQ(hex(std2->substr(0, 32)),
            "4E 43 50 00 00 00 01 00 00 00 00 04 30 33 30 30 00 00 02 00 00 00 00 14 53 54 41 4E 44 41 52 44");
  EXPECT_EQ(hex(std2->substr(44, 10)), "00 00 03 00 00 00 00 02 00 01");
  EXPECT_EQ(hex(std2->substr(234, 14)), "00 00 16 00 00 00 00 02 88 04 00 00 00 00");

  auto d2x = picture_control_record(28);
  ASSERT_TRUE(d2x);
  ASSERT_EQ(d2x->size(), 52u);
  // The name is padded with zero bytes to a fixed 20, so whatever follows it starts at offset 36
  // however short the name is.
  EXPECT_EQ(d2x->substr(16, 20), std::string("D2XMODEI") + std::string(12, '\0'));
  EXPECT_EQ(hex(d2x->substr(36, 2)), "00 14");
  EXPECT_EQ(hex(d2x->substr(0, 16)), "4E 43 50 00 00 00 00 01 00 00 00 24 30 31 30 30");

  auto flex = picture_control_record(32);
  ASSERT_TRUE(flex);
  ASSERT_EQ(flex->size(), 392u);
  EXPECT_EQ(hex(flex->substr(360, 32)),
            "00 00 20 00 00 00 00 14 80 00 80 80 80 00 80 80 80 00 80 80 01 01 01 00 B2 01 80 01 00 00 00 00");
  EXPECT_EQ(flex->substr(12, 4), "0310");

  // The two functions must refuse the same codes, or entries could be built for a code that has no
  // record. 31 and 33 are the neighbours of the accepted 32.
  for (uint32_t code : {0u, 1u, 31u, 33u, 1157u, 2048u}) {
    EXPECT_FALSE(picture_control_record(code)) << code;
    EXPECT_FALSE(picture_control_entries(code)) << code;
  }
}

TEST(PictureControl, Entries) {
  struct Case {
    uint32_t code;
    size_t size;
    int saved;
    int index;
  } cases[] = {{2, 338, 1, 2}, {32, 533, 0, 40}, {28, 74, 1, 6}, {1223, 338, 1, 11}};
  // The size column counts the base64 text with its newlines, not the bytes of the record: 248
  // bytes give 332 + 6 = 338, 392 give 524 + 9 = 533, and 52 give 72 + 2 = 74. The entries are
  // looked up by position, so their order is part of what is checked. The last column is an index
  // of its own and need not equal the code, as 28 gives 6 and 1223 gives 11.
  for (const auto& c : cases) {
    auto e = picture_control_entries(c.code);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->size(), 7u);
    EXPECT_NE((*e)[0].text.find("<ExportDataSize>" + std::to_string(c.size) + "</ExportDataSize>"), std::string::npos);
    std::string b64 = encode_base64_lines(*picture_control_record(c.code));
    EXPECT_EQ((*e)[0].text, "<Export><ExportData>" + b64 + "</ExportData><ExportDataSize>" + std::to_string(c.size) +
                                "</ExportDataSize></Export>");
    EXPECT_EQ((*e)[5].text, "<SavedPicConProcess>" + std::to_string(c.saved) + "</SavedPicConProcess>");
    EXPECT_EQ((*e)[6].text, "<PictureControl>" + std::to_string(c.index) + "</PictureControl>");
    EXPECT_EQ((*e)[2].text, "<AutoContrast>255</AutoContrast>");
  }
}

// ---- Geometry -----------------------------------------------------------

TEST(Geometry, CropArithmetic) {
  // A crop is start and size as fractions of the rotated frame, and the wanted result is left,
  // top, right and bottom in pixels. At 5 degrees the bounding box is 6000·cos + 4000·sin = 6325.8
  // by 4507.7, rounded to 6326 by 4508. With fill the original frame shrinks by 4000 / 4507.7,
  // giving 5324 by 3549. The 0.005 degree case must skip this, or the width would drop to 5999. A
  // crop reaching past the edge, such as 0.5 + 0.5001, is refused and not clamped.
  struct Case {
    const char* name;
    float rotation;
    int32_t orientation;
    bool fill;
    CropRect crop;
    uint32_t w, h;
    std::optional<std::array<int32_t, 4>> want;  // nullopt: fails
    std::string error;
  } cases[] = {
      {"identity", 0, 0, true, {0, 0, 1, 1}, 6000, 4000, std::array<int32_t, 4>{0, 0, 6000, 4000}, ""},
      {"orientation 90", 0, 90, true, {0, 0, 1, 1}, 6000, 4000, std::array<int32_t, 4>{0, 0, 4000, 6000}, ""},
      {"orientation -90", 0, -90, true, {0, 0, 1, 1}, 6000, 4000, std::array<int32_t, 4>{0, 0, 4000, 6000}, ""},
      {"orientation 180", 0, 180, true, {0, 0, 1, 1}, 6000, 4000, std::array<int32_t, 4>{0, 0, 6000, 4000}, ""},
      {"bounding box", 5, 0, false, {0, 0, 1, 1}, 6000, 4000, std::array<int32_t, 4>{0, 0, 6326, 4508}, ""},
      {"fill factor", 5, 0, true, {0, 0, 1, 1}, 6000, 4000, std::array<int32_t, 4>{0, 0, 5324, 3549}, ""},
      {"tiny angle keeps size", 0.005f, 0, true, {0, 0, 1, 1}, 6000, 4000, std::array<int32_t, 4>{0, 0, 6000, 4000},
       ""},
      {"quarter", 0, 0, true, {0.25f, 0.25f, 0.5f, 0.5f}, 6000, 4000, std::array<int32_t, 4>{1500, 1000, 4500, 3000},
       ""},
      {"right edge past", 0, 0, true, {0.5f, 0, 0.5001f, 1}, 6000, 4000, std::nullopt,
       "クロップ範囲が画像の外にあります"},
      {"ends exactly at W", 0, 0, true, {0.5f, 0, 0.5f, 1}, 6000, 4000, std::array<int32_t, 4>{3000, 0, 6000, 4000},
       ""},
      {"negative start", 0, 0, true, {-0.01f, 0, 0.5f, 1}, 6000, 4000, std::nullopt, "クロップ範囲が画像の外にあります"},
      {"empty crop", 0, 0, true, {0.2f, 0.2f, 0, 0.5f}, 6000, 4000, std::nullopt, "クロップ範囲が画像の外にあります"},
      {"zero size", 0, 0, true, {0, 0, 1, 1}, 0, 4000, std::nullopt, "クロップ用の画像寸法が不正です"},
  };
  for (const auto& c : cases) {
    Transform t;
    t.rotation = c.rotation;
    t.orientation_rotation = c.orientation;
    t.fill_rotation = c.fill;
    t.crop = c.crop;
    auto r = crop_to_pixels(t, c.w, c.h);
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(Geometry, StepsAndTheirOrder) {
  Transform identity;
  // The identity has no crop, so the missing image size is no error here. The three steps are
  // written all the same, but inactive, and the crop points hold -1 in place of coordinates.
  auto r = merge_geometry("<userData></userData>", identity, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  size_t s = r->find("nik::Straighten"), ro = r->find("nik::Rotate"), c = r->find("nik::Crop");
  ASSERT_NE(s, std::string::npos);
  // Straighten, Rotate, Crop is the order the crop coordinates rely on, since they are measured in
  // the frame that the first two produce.
  EXPECT_LT(s, ro);
  EXPECT_LT(ro, c);
  EXPECT_NE(r->find("<point name=\"cropStart\" x=\"-1\" y=\"-1\"/>"), std::string::npos);
  EXPECT_EQ(r->find("<active>true</active><parameters><integer name=\"Version\">"), std::string::npos);
  EXPECT_NE(r->find("<data id=\"app:orientation\">0</data>"), std::string::npos);
  EXPECT_TRUE(r->starts_with("<userData><filter id=\"nikon::NXHistory\"><active>true</active>"));

  // Crop then Straighten in the old history.
  std::string step_crop =
      "<historystep><filter id=\"nik::Crop\"><active>true</active><parameters></parameters></filter></historystep>";
  std::string step_str =
      "<historystep><filter id=\"nik::Straighten\"><active>true</active><parameters></parameters></filter>"
      "</historystep>";
  std::string old = "<userData><filter id=\"nikon::NXHistory\"><active>true</active><parameters>" + step_crop +
                    step_str + "</parameters></filter></userData>";
  Transform t;
  // Crop coordinates are worked out for the rotated frame, but this history crops before it
  // straightens. With a real angle the numbers would refer to the wrong frame, so the merge
  // refuses.
  t.rotation = 2;
  t.crop = CropRect{0, 0, 1, 1};
  auto bad = merge_geometry(old, t, std::make_pair(6000u, 4000u));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "既存NX Studio履歴でクロップが回転・傾きより前にあるため、座標を変換できません");
  // Without an angle both orders give the same frame, so the same history is accepted. Its
  // Straighten step stays in place and is switched off.
  t.rotation = 0;
  auto good = merge_geometry(old, t, std::make_pair(6000u, 4000u));
  ASSERT_TRUE(good) << good.error();
  EXPECT_NE(good->find("<filter id=\"nik::Straighten\"><active>false</active>"), std::string::npos) << *good;
  // A new Rotate step goes in front of the existing crop step.
  t.orientation_rotation = 90;
  std::string crop_only = "<userData><filter id=\"nikon::NXHistory\"><active>true</active><parameters>" + step_crop +
                          "</parameters></filter></userData>";
  auto rot = merge_geometry(crop_only, t, std::make_pair(6000u, 4000u));
  ASSERT_TRUE(rot) << rot.error();
  EXPECT_LT(rot->find("nik::Rotate"), rot->find("nik::Crop"));
  // The quarter turn swaps the sides, so a full crop of a 6000 by 4000 photo ends at 4000, 6000.
  EXPECT_NE(rot->find("<point name=\"cropEnd\" x=\"4000\" y=\"6000\"/>"), std::string::npos) << *rot;

  // Here t carries a crop, so the pixel size is needed, unlike for the identity above.
  auto nosize = merge_geometry("<userData/>", t, std::nullopt);
  ASSERT_FALSE(nosize);
  EXPECT_EQ(nosize.error(), "クロップ用の原寸を取得できません");
  // An existing history filter without a parameters element is reported and not filled in.
  auto noparams = merge_geometry("<userData><filter id=\"nikon::NXHistory\"/></userData>", identity, std::nullopt);
  ASSERT_FALSE(noparams);
  EXPECT_EQ(noparams.error(), "NX Studioの調整履歴に parameters がありません");
}

// ---- The merge ----------------------------------------------------------

TEST(Merge, NoHistoryDefaultRecord) {
  // With no old history and no Nikon values, no exposure filter is written. The status "none"
  // stays silent, whereas "rejected" adds a warning in a later test. NXHistory opens the document
  // here because nothing has set ApplicationData before it, while in the test with Nikon values
  // ApplicationData comes first.
  Sidecar s;
  s.selection_status = "none";
  auto r = merge_edit_history(std::nullopt, s, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_TRUE(r->text.starts_with("<userData><filter id=\"nikon::NXHistory\">"));
  EXPECT_EQ(r->text.find("nikon::ExposureSettings"), std::string::npos);
  EXPECT_NE(r->text.find("<filter id=\"nikon::ApplicationData\">"), std::string::npos);
}

TEST(Merge, OldNikonFiltersGoBackToTheCamera) {
  std::string old =
      "<userData><filter id=\"nikon::PictureControl\"><active>true</active></filter>"
      "<filter id=\"nikon::WhiteBalance\"/><filter id=\"nikon::NoiseReduction\"/>"
      "<filter id=\"nikon::ApplicationData\"><active>true</active><parameters>"
      "<data id=\"app:CNkvEditNoiseReduction:State\">1</data><data id=\"app:Other\">1</data>"
      "<g><data id=\"app:CNkvEditNoiseReduction:Deep\">1</data></g></parameters></filter>"
      "</userData>";
  // The sidecar has no Nikon values, so edits left in the old document must not live on. The three
  // filters are removed, while exposure and D-Lighting are written out with neutral values. From
  // the application data only the direct children with the noise reduction prefix go, and
  // app:Other stays.
  auto r = merge_edit_history(old, Sidecar{}, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const std::string& t = r->text;
  EXPECT_EQ(t.find("nikon::PictureControl"), std::string::npos);
  EXPECT_EQ(t.find("nikon::WhiteBalance"), std::string::npos);
  EXPECT_EQ(t.find("nikon::NoiseReduction"), std::string::npos);
  EXPECT_EQ(t.find("app:CNkvEditNoiseReduction:State"), std::string::npos);
  EXPECT_NE(t.find("app:Other"), std::string::npos);
  EXPECT_NE(t.find("app:CNkvEditNoiseReduction:Deep"), std::string::npos);  // not a parameter of the filter
  EXPECT_NE(t.find("<ApplyGain>false</ApplyGain><Gain>0</Gain>"), std::string::npos) << t;
  EXPECT_NE(t.find("<ApplyActiveDLightingFilter>true</ApplyActiveDLightingFilter><ActiveDLightingFilter>0"),
            std::string::npos);
  EXPECT_NE(t.find("<data id=\"app:CNkvEditActiveDLighting:State\">2</data>"), std::string::npos);
}

TEST(Merge, NikonValues) {
  Sidecar s;
  // Some values are translated on the way: D-Lighting 7 is written as 6, and noise reduction 4
  // sets the slIntensity3 parameter to 1.
  s.develop.nikon = NikonDevelop{};
  s.develop.nikon->exposure = 0.3f;
  s.develop.nikon->white_balance = 513;
  s.develop.nikon->picture_control = 2;
  s.develop.nikon->noise_reduction = 4;
  s.develop.nikon->active_d_lighting = 7;
  auto r = merge_edit_history(std::nullopt, s, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  const std::string& t = r->text;
  EXPECT_NE(t.find("<Gain>0.3</Gain>"), std::string::npos);
  EXPECT_NE(t.find("<integer name=\"NoiseReduction.slIntensity3\">1</integer>"), std::string::npos);
  EXPECT_NE(t.find("<ActiveDLightingFilter>6</ActiveDLightingFilter>"), std::string::npos);
  EXPECT_NE(t.find("<PictureControl>2</PictureControl>"), std::string::npos);
  // 20 is the length of the opening tag, so a points at the first base64 character. The white
  // balance data is the first such element in the text.
  size_t a = t.find("<binary name=\"Data\">") + 20;
  auto wb = decode_base64(t.substr(a, t.find("</binary>") - a));
  ASSERT_TRUE(wb);
  ASSERT_EQ(wb->size(), 57u);
  // The value 513 is 0x0201 and is stored low byte first, as 01 02 00 00 at offset 20.
  EXPECT_EQ(hex(wb->substr(16, 12)), "03 00 00 00 01 02 00 00 40 1F 00 00");
  // Filters are appended in the order they are first set.
  EXPECT_LT(t.find("nikon::ExposureSettings"), t.find("nikon::WhiteBalance"));
  EXPECT_LT(t.find("nikon::WhiteBalance"), t.find("nikon::PictureControl"));
  EXPECT_LT(t.find("nikon::PictureControl"), t.find("nikon::NoiseReduction"));
  EXPECT_LT(t.find("nikon::NoiseReduction"), t.find("nikon::ApplicationData"));
  EXPECT_LT(t.find("nikon::ApplicationData"), t.find("nikon::NXHistory"));
}

TEST(Merge, AutomaticWhiteBalanceAndWarnings) {
  Sidecar s;
  s.develop.nikon = NikonDevelop{};
  s.develop.nikon->white_balance = 4096;
  s.develop.nikon->picture_control = 31;
  s.develop.contrast = 3;
  s.selection_status = "rejected";
  // No computed white balance is passed, so 4096 cannot be converted. That, the Picture Control
  // code without a record, the contrast and the rejection each become a warning, in this order,
  // and the merge still succeeds.
  auto none = merge_edit_history(std::nullopt, s, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->warnings, (std::vector<std::string>{"ホワイトバランス：自動（NX Studio形式への変換を未確認）",
                                                       "Picture Control 31（このプリセットのNX Studio形式への変換を未確認）",
                                                       "通常画像向けの現像設定（Nikon RAWの現像値とは別のため変換しません）",
                                                       "採用・除外（NX Studioに対応する項目がありません）"}));
  struct Case {
    uint32_t temp;
    double tint;
    // A computed white balance that is out of range fails the whole merge instead of adding a
    // warning. 50000 is still allowed and 50001 is not; a tint of -12 passes and 12.5 does not.
    // NAN has its own case because it compares false with any limit, so a plain "too small or too
    // large" test would let it through.
    bool ok;
  } cases[] = {{0, 0, false}, {50001, 0, false}, {5000, 12.5, false}, {5000, NAN, false}, {50000, -12, true}};
  for (const auto& c : cases) {
    auto r = merge_edit_history(std::nullopt, s, std::nullopt, AutoWb{c.temp, c.tint});
    EXPECT_EQ(r.has_value(), c.ok) << c.temp << " " << c.tint;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "自動WBの計算結果が不正です");
    }
  }
  auto ok = merge_edit_history(std::nullopt, s, std::nullopt, AutoWb{5000, 1.5});
  size_t a = ok->text.find("<binary name=\"Data\">") + 20;
  auto wb = decode_base64(ok->text.substr(a, ok->text.find("</binary>") - a));
  ASSERT_TRUE(wb);
  // The temperature 5000 is 0x1388, low byte first as 88 13. It appears at offset 24 and again in
  // the last two bytes of the 57-byte block.
  EXPECT_EQ(hex(wb->substr(16, 12)), "04 00 00 00 00 02 00 00 88 13 00 00");
  EXPECT_EQ(hex(wb->substr(49, 8)), "00 00 00 02 00 00 88 13");
}

TEST(Merge, RootMustBeUserData) {
  // The document is well formed, so the parser accepts it, and the refusal comes from the merge's
  // own check of the root's name.
  auto r = merge_edit_history(std::string("<other/>"), Sidecar{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NX Studioの現像XMLに userData がありません");
}

}  // namespace
}  // namespace tarvilo
