// The record: its normaliser, its two fixed texts and its two readers.
#include "records/sidecar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tarvilo {
namespace {

// NaN never compares equal to itself, so a record holding it cannot be checked with plain
// equality. The tests below look at its written text or at the record after normalising.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A record file as written, with every kind of member; reading it and writing
// it again must give the same bytes.
const char* kFullPretty = R"({
  "rating": 3,
  "label": "red",
  "selectionStatus": "picked",
  "develop": {
    "nikon": {
      "exposure": 0.7,
      "whiteBalance": 512,
      "pictureControl": 101,
      "noiseReduction": 2,
      "activeDLighting": 4
    },
    "exposure": 1.5,
    "contrast": -12.25,
    "highlights": 100.0,
    "shadows": 0.1,
    "saturation": -100.0,
    "highlightProtection": 33.333332,
    "toneProfile": "vivid"
  },
  "transform": {
    "rotation": 1e-7,
    "orientationRotation": 90,
    "crop": {
      "x": 0.1,
      "y": 0.2,
      "width": 0.5,
      "height": 0.6
    },
    "fillRotation": false
  },
  "version": 2
})";

// The second comparison passes only because each value in the sample already lies within the
// normaliser's limits: for example crop x 0.1 plus width 0.5 stays below 1, and orientation 90 is
// a quarter turn. A value added to the sample must be one that normalising leaves alone, and it
// must be spelled as the writer spells it.
TEST(SidecarText, PrettyRoundTripIsByteExact) {
  auto r = sidecar_from_text(kFullPretty);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sidecar_to_pretty_json(*r), kFullPretty);
  EXPECT_EQ(sidecar_to_pretty_json(normalize_sidecar(*r)), kFullPretty);
  // The compact text is the same members without white space.
  std::string compact;
  // Flipping on each quote works because the sample holds no escaped quotes. An escaped quote in
  // it would flip the flag at the wrong place and strip or keep the wrong spaces.
  bool in_string = false;
  for (char c : std::string(kFullPretty)) {
    if (c == '"') in_string = !in_string;
    if (!in_string && (c == ' ' || c == '\n')) continue;
    compact += c;
  }
  EXPECT_EQ(sidecar_to_json(*r), compact);
  auto again = sidecar_from_text(compact);
  ASSERT_TRUE(again);
  // Comparing the records shows that white space carries no meaning for the reader: the pretty and
  // the compact text give the same values.
  EXPECT_EQ(*again, *r);
}

// Quote, backslash and control characters must be escaped, while bytes from 0x80 up go out as the
// UTF-8 they already are. The record is written without normalising, so the odd status string
// reaches the writer untouched.
TEST(SidecarText, StringsRoundTripWithTheirEscapes) {
  Sidecar s;
  s.selection_status = "q\"b\\s\x01\b\t\n\f\r\x1f \xC3\xA9 \xE2\x9C\x93";
  s.label = "custom";
  std::string text = sidecar_to_json(s);
  // In the raw string the backslashes are literal output. Backspace, tab, newline, form feed and
  // carriage return take their short escapes, and 0x01 and 0x1f, which have none, become four
  // lower-case hex digits.
  EXPECT_NE(text.find(R"("selectionStatus":"q\"b\\s\u0001\b\t\n\f\r\u001f )"), std::string::npos) << text;
  // The closing quote is part of the search, so the accented letter and the check mark must be the
  // unescaped end of the string.
  EXPECT_NE(text.find("\xC3\xA9 \xE2\x9C\x93\""), std::string::npos);
  auto back = sidecar_from_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(sidecar_to_json(*back), text);
}

// The part writers must agree with the whole-record writer byte for byte, in member order and
// number notation, or the searches find nothing. The sample must keep its nikon member, because
// the test dereferences it without checking.
TEST(SidecarText, NestedTextsEqualTheirPartOfTheRecord) {
  auto r = sidecar_from_text(kFullPretty);
  ASSERT_TRUE(r);
  std::string whole = sidecar_to_json(*r);
  EXPECT_NE(whole.find(develop_to_json(r->develop)), std::string::npos);
  EXPECT_NE(whole.find(transform_to_json(r->transform)), std::string::npos);
  EXPECT_NE(whole.find(nikon_develop_to_json(*r->develop.nikon)), std::string::npos);
  EXPECT_EQ(nikon_develop_to_json(*r->develop.nikon),
            R"({"exposure":0.7,"whiteBalance":512,"pictureControl":101,"noiseReduction":2,"activeDLighting":4})");
}

TEST(SidecarText, DefaultsAndNonFiniteValues) {
  // An absent nikon part is left out of the text altogether, whereas an absent crop or label is
  // written as null, as the next two checks show.
  EXPECT_EQ(develop_to_json(Develop{}),
            R"({"exposure":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"saturation":0.0,)"
            R"("highlightProtection":0.0,"toneProfile":"standard"})");
  EXPECT_EQ(transform_to_json(Transform{}), R"({"rotation":0.0,"orientationRotation":0,"crop":null,"fillRotation":true})");
  EXPECT_EQ(sidecar_to_json(Sidecar{}),
            R"({"rating":0,"label":null,"selectionStatus":"","develop":)" + develop_to_json(Develop{}) +
                R"(,"transform":)" + transform_to_json(Transform{}) + R"(,"version":2})");
  // JSON has no notation for infinity or NaN, so both are written as null. The reader refuses null
  // for an f32 member, so such a record has to be normalised before writing if its text is to be
  // read again.
  Develop d;
  d.exposure = kInf;
  d.contrast = kNaN;
  // The first 34 characters run up to the opening quote of the third key, which covers both null
  // members and the comma after each.
  EXPECT_EQ(develop_to_json(d).substr(0, 34), R"({"exposure":null,"contrast":null,")");
  Transform t;
  // The writer does not fold angles: -90 goes out as it is, and turning it into 270 is left to the
  // normaliser.
  t.orientation_rotation = -90;
  EXPECT_NE(transform_to_json(t).find(R"("orientationRotation":-90)"), std::string::npos);
  // The answer value carries the same members, in the same order, with the
  // same numbers.
  auto r = sidecar_from_text(kFullPretty);
  ASSERT_TRUE(r);
  Json value = sidecar_to_value(*r);
  // Equality with the parsed text means that a float goes into the value as the double its text
  // names: shadows is 0.1, not 0.10000000149011612, which widening 0.1f would give.
  EXPECT_EQ(value, Json::parse(sidecar_to_json(*r)));
  // In sorted order "develop" would come before "rating", and "contrast" before "nikon", so these
  // two checks hold only while Json keeps members in the order they were inserted.
  EXPECT_EQ(value.begin().key(), "rating");
  EXPECT_EQ(value["develop"].begin().key(), "nikon");
}

struct FloatCase {
  float value;
  const char* text;
};

// A float is written with the shortest digits that read back to the same float. Whole values get
// ".0", and negative zero keeps its sign. Plain notation still holds at 0.000001 and 1e12, while
// 1e-7 and 1e13 use an exponent, with an explicit plus when it is positive. The difference 1.0f -
// 0.98f prints as 0.01999998 because that is the float the subtraction really gives.
TEST(SidecarText, FloatNotation) {
  const FloatCase cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {5.0f, "5.0"},
      {-45.0f, "-45.0"},
      {0.05f, "0.05"},
      {0.1f, "0.1"},
      {0.000001f, "0.000001"},
      {0.0000015f, "0.0000015"},
      {0.0000001f, "1e-7"},
      {0.00000015f, "1.5e-7"},
      {-0.00000015f, "-1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {123.456f, "123.456"},
      {9999999.0f, "9999999.0"},
      {1.0f - 0.98f, "0.01999998"},
      {33.333332f, "33.333332"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {kInf, "null"},
      {-kInf, "null"},
      {kNaN, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

// Every clamp of the normaliser, every reader default and every reader
// refusal, one row each: the record read from `input` and normalised must
// equal the default record with `expect` applied, or reading must fail with
// `error` (which ends with where reading stopped).
struct RecordCase {
  // Shown in the failure trace together with the input. The refusal rows share one name, so there
  // the input is what identifies the row.
  const char* name;
  const char* input;
  // Changes a default record into the expected one, so an empty function means that the input ends
  // up as plain defaults. Refusal rows pass nullptr, which leaves this empty, and calling an empty
  // std::function throws.
  std::function<void(Sidecar&)> expect;
  // Null means that reading must succeed, which lets the success rows leave it out. Otherwise it
  // is the full error text, position included.
  const char* error = nullptr;
};

// Expected sizes must use the same float arithmetic as the normaliser, since rows are compared
// exactly. A size is raised to at least 0.05 and then cut to the room left before the edge: at x
// 0.98 a width of 0.5 becomes 1.0f - 0.98f, which is below 0.05 and differs from 0.02f, while a
// height of 0.01 at y 0 becomes 0.05.
CropRect crop(float x, float y, float w, float h) { return CropRect{x, y, w, h}; }

// Orientation is brought into 0 to 359 and then rounded down to a quarter turn: 135 gives 90, -1
// becomes 359 and gives 270, and the int32 minimum leaves remainder -128, becomes 232 and gives
// 180. Error columns count bytes from 1 up to the last one read, so 256 in {"rating":256} ends at
// column 13; a missing field is reported at the closing brace, and a duplicate at the end of its
// second key.
TEST(SidecarRecord, CasesFromText) {
  const RecordCase cases[] = {
      {"empty object reads as defaults", "{}", [](Sidecar&) {}},
      {"empty array reads as defaults", "[]", [](Sidecar&) {}},
      {"rating above 5", R"({"rating":9})", [](Sidecar& s) { s.rating = 5; }},
      {"rating 255", R"({"rating":255})", [](Sidecar& s) { s.rating = 5; }},
      {"rating kept", R"({"rating":4})", [](Sidecar& s) { s.rating = 4; }},
      {"label capitalised", R"({"label":"Red"})", [](Sidecar&) {}},
      {"label padded", R"({"label":" red"})", [](Sidecar&) {}},
      {"label kept", R"({"label":"purple"})", [](Sidecar& s) { s.label = "purple"; }},
      {"label null", R"({"label":null})", [](Sidecar&) {}},
      {"tone profile capitalised", R"({"develop":{"toneProfile":"Vivid"}})", [](Sidecar&) {}},
      {"tone profile kept", R"({"develop":{"toneProfile":"portrait"}})",
       [](Sidecar& s) { s.develop.tone_profile = "portrait"; }},
      {"selection_status alias", R"({"selection_status":"rejected"})",
       [](Sidecar& s) { s.selection_status = "rejected"; }},
      {"selection status unchanged", R"({"selectionStatus":"whatever"})",
       [](Sidecar& s) { s.selection_status = "whatever"; }},
      {"version forced", R"({"version":7})", [](Sidecar&) {}},
      {"exposure high", R"({"develop":{"exposure":7.5}})", [](Sidecar& s) { s.develop.exposure = 5; }},
      {"exposure low", R"({"develop":{"exposure":-9}})", [](Sidecar& s) { s.develop.exposure = -5; }},
      {"exposure 1e39 is infinity", R"({"develop":{"exposure":1e39}})", [](Sidecar& s) { s.develop.exposure = 5; }},
      {"exposure -1e39", R"({"develop":{"exposure":-1e39}})", [](Sidecar& s) { s.develop.exposure = -5; }},
      {"exposure beyond the double range is infinity", R"({"develop":{"exposure":1e400}})",
       [](Sidecar& s) { s.develop.exposure = 5; }},
      {"exposure below minus the double range", R"({"develop":{"exposure":-1e400}})",
       [](Sidecar& s) { s.develop.exposure = -5; }},
      {"rotation below the float range is zero", R"({"transform":{"rotation":1e-50}})", [](Sidecar&) {}},
      // Just above the midpoint of 1 and the next float: rounded through a
      // double it would land on the midpoint and then on 1.
      {"digits rounded once to the nearest float", R"({"develop":{"exposure":1.0000000596046448}})",
       [](Sidecar& s) { s.develop.exposure = std::nextafter(1.0f, 2.0f); }},
      {"contrast", R"({"develop":{"contrast":150}})", [](Sidecar& s) { s.develop.contrast = 100; }},
      {"highlights", R"({"develop":{"highlights":-101}})", [](Sidecar& s) { s.develop.highlights = -100; }},
      {"shadows", R"({"develop":{"shadows":100.5}})", [](Sidecar& s) { s.develop.shadows = 100; }},
      {"saturation", R"({"develop":{"saturation":-1000}})", [](Sidecar& s) { s.develop.saturation = -100; }},
      {"highlight protection low", R"({"develop":{"highlightProtection":-3}})", [](Sidecar&) {}},
      {"highlight protection high", R"({"develop":{"highlightProtection":300}})",
       [](Sidecar& s) { s.develop.highlight_protection = 100; }},
      {"rotation", R"({"transform":{"rotation":50}})", [](Sidecar& s) { s.transform.rotation = 45; }},
      {"rotation low", R"({"transform":{"rotation":-45.5}})", [](Sidecar& s) { s.transform.rotation = -45; }},
      {"orientation -90", R"({"transform":{"orientationRotation":-90}})",
       [](Sidecar& s) { s.transform.orientation_rotation = 270; }},
      {"orientation 45", R"({"transform":{"orientationRotation":45}})", [](Sidecar&) {}},
      {"orientation 135", R"({"transform":{"orientationRotation":135}})",
       [](Sidecar& s) { s.transform.orientation_rotation = 90; }},
      {"orientation 359", R"({"transform":{"orientationRotation":359}})",
       [](Sidecar& s) { s.transform.orientation_rotation = 270; }},
      {"orientation 360", R"({"transform":{"orientationRotation":360}})", [](Sidecar&) {}},
      {"orientation 450", R"({"transform":{"orientationRotation":450}})",
       [](Sidecar& s) { s.transform.orientation_rotation = 90; }},
      {"orientation -1", R"({"transform":{"orientationRotation":-1}})",
       [](Sidecar& s) { s.transform.orientation_rotation = 270; }},
      {"orientation int32 min", R"({"transform":{"orientationRotation":-2147483648}})",
       [](Sidecar& s) { s.transform.orientation_rotation = 180; }},
      {"fill rotation missing is true", R"({"transform":{}})", [](Sidecar&) {}},
      {"fill rotation false", R"({"transform":{"fillRotation":false}})",
       [](Sidecar& s) { s.transform.fill_rotation = false; }},
      {"crop edge limit wins", R"({"transform":{"crop":{"x":0.98,"y":0,"width":0.5,"height":0.01}}})",
       [](Sidecar& s) { s.transform.crop = crop(0.98f, 0, 1.0f - 0.98f, 0.05f); }},
      {"crop x 1 leaves width 0", R"({"transform":{"crop":{"x":1,"y":0.5,"width":0.2,"height":0.9}}})",
       [](Sidecar& s) { s.transform.crop = crop(1, 0.5f, 0, 0.5f); }},
      {"crop out of range", R"({"transform":{"crop":{"x":-0.5,"y":1.5,"width":3,"height":-1}}})",
       [](Sidecar& s) { s.transform.crop = crop(0, 1, 1, 0); }},
      {"crop as array", R"({"transform":{"crop":[0.1,0.2,0.3,0.4]}})",
       [](Sidecar& s) { s.transform.crop = crop(0.1f, 0.2f, 0.3f, 0.4f); }},
      {"crop null", R"({"transform":{"crop":null}})", [](Sidecar&) {}},
      {"nikon codes", R"({"develop":{"nikon":{"whiteBalance":2,"noiseReduction":0,"activeDLighting":0,"pictureControl":0}}})",
       [](Sidecar& s) { s.develop.nikon = NikonDevelop{0, 1, 1, 0, 1}; }},
      {"nikon codes above", R"({"develop":{"nikon":{"whiteBalance":4096,"noiseReduction":5,"activeDLighting":8,"pictureControl":7}}})",
       [](Sidecar& s) { s.develop.nikon = NikonDevelop{0, 4096, 7, 1, 1}; }},
      {"nikon defaults", R"({"develop":{"nikon":{}}})", [](Sidecar& s) { s.develop.nikon = NikonDevelop{}; }},
      {"nikon exposure 1e39 is zero", R"({"develop":{"nikon":{"exposure":1e39}}})",
       [](Sidecar& s) { s.develop.nikon = NikonDevelop{}; }},
      {"nikon exposure 1e400 is zero", R"({"develop":{"nikon":{"exposure":1e400}}})",
       [](Sidecar& s) { s.develop.nikon = NikonDevelop{}; }},
      {"nikon exposure clamped", R"({"develop":{"nikon":{"exposure":-6}}})",
       [](Sidecar& s) { s.develop.nikon = NikonDevelop{-5, 1, 1, 1, 1}; }},
      {"nikon null", R"({"develop":{"nikon":null}})", [](Sidecar&) {}},
      {"unknown keys skipped", R"({"foo":{"deep":[1,{"x":null}]},"foo":2,"Rating":"x","rating":2})",
       [](Sidecar& s) { s.rating = 2; }},
      {"record as array", R"([3,"green","picked",[null,1],[2,90]])",
       [](Sidecar& s) {
         // Array elements fill members by position, in the order in which the writer puts them
         // out. Elements left off at the end, here the version, keep their defaults.
         s.rating = 3;
         s.label = "green";
         s.selection_status = "picked";
         // The inner array starts with nikon, so [null,1] means no nikon part and exposure 1. In
         // the same way [2,90] sets rotation and orientation and leaves crop and fillRotation at
         // their defaults.
         s.develop.exposure = 1;
         s.transform.rotation = 2;
         s.transform.orientation_rotation = 90;
       }},
      {"integers for floats", R"({"develop":{"exposure":1,"contrast":-20}})",
       [](Sidecar& s) {
         // An integer is accepted where a float is wanted, but not the other way round: 90.0 for
         // the i32 orientation is refused as a floating point value.
         s.develop.exposure = 1;
         s.develop.contrast = -20;
       }},
      {"refused", "null", nullptr, "invalid type: null, expected struct Sidecar at line 1 column 4"},
      {"refused", "\"x\"", nullptr, "invalid type: string \"x\", expected struct Sidecar at line 1 column 3"},
      {"refused", "7", nullptr, "invalid type: integer `7`, expected struct Sidecar at line 1 column 1"},
      {"refused", R"({"label":5})", nullptr, "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"refused", R"({"rating":256})", nullptr, "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {"refused", R"({"rating":-1})", nullptr, "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {"refused", R"({"rating":2.5})", nullptr, "invalid type: floating point `2.5`, expected u8 at line 1 column 13"},
      {"refused", R"({"rating":null})", nullptr, "invalid type: null, expected u8 at line 1 column 14"},
      {"refused", R"({"version":4294967296})", nullptr, "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"refused", R"({"version":-3})", nullptr, "invalid value: integer `-3`, expected u32 at line 1 column 13"},
      {"refused", R"({"rating":18446744073709551616})", nullptr,
       "invalid value: integer `18446744073709551616`, expected u8 at line 1 column 30"},
      {"refused", R"({"develop":{"nikon":{"whiteBalance":99999999999999999999999}}})", nullptr,
       "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 59"},
      {"refused", R"({"rating":1e2})", nullptr, "invalid type: floating point `100.0`, expected u8 at line 1 column 13"},
      {"refused", R"({"transform":{"orientationRotation":90.0}})", nullptr, "invalid type: floating point `90.0`, expected i32 at line 1 column 40"},
      {"refused", R"({"transform":{"orientationRotation":2147483648}})", nullptr, "invalid value: integer `2147483648`, expected i32 at line 1 column 46"},
      {"refused", R"({"transform":{"orientationRotation":-2147483649}})", nullptr, "invalid value: integer `-2147483649`, expected i32 at line 1 column 47"},
      {"refused", R"({"transform":{"orientationRotation":-9223372036854775809}})", nullptr, "invalid value: integer `-9223372036854775809`, expected i32 at line 1 column 56"},
      {"refused", R"({"transform":{"fillRotation":1}})", nullptr, "invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {"refused", R"({"transform":{"fillRotation":null}})", nullptr, "invalid type: null, expected a boolean at line 1 column 33"},
      {"refused", R"({"develop":{"toneProfile":null}})", nullptr, "invalid type: null, expected a string at line 1 column 30"},
      {"refused", R"({"develop":{"exposure":"1"}})", nullptr, "invalid type: string \"1\", expected f32 at line 1 column 26"},
      {"refused", R"({"develop":{"exposure":null}})", nullptr, "invalid type: null, expected f32 at line 1 column 27"},
      {"refused", R"({"develop":"x"})", nullptr, "invalid type: string \"x\", expected struct Develop at line 1 column 14"},
      {"refused", R"({"develop":{"nikon":true}})", nullptr, "invalid type: boolean `true`, expected struct NikonDevelop at line 1 column 24"},
      {"refused", R"({"develop":{"nikon":{"whiteBalance":-1}}})", nullptr, "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {"refused", R"({"develop":null})", nullptr, "invalid type: null, expected struct Develop at line 1 column 15"},
      {"refused", R"({"transform":7})", nullptr, "invalid type: integer `7`, expected struct Transform at line 1 column 14"},
      {"refused", R"({"transform":{"crop":{"x":0,"y":0,"width":1}}})", nullptr, "missing field `height` at line 1 column 44"},
      {"refused", R"({"transform":{"crop":{"height":1}}})", nullptr, "missing field `x` at line 1 column 33"},
      {"refused", R"({"transform":{"crop":[0,0,1]}})", nullptr, "invalid length 3, expected struct CropRect with 4 elements at line 1 column 28"},
      {"refused", R"({"transform":{"crop":[0,0,1,1,1]}})", nullptr, "invalid length 5, expected fewer elements in array at line 1 column 32"},
      {"refused", R"({"transform":{"crop":"full"}})", nullptr, "invalid type: string \"full\", expected struct CropRect at line 1 column 27"},
      {"refused", R"([0,null,"",{},{},2,7])", nullptr, "invalid length 7, expected fewer elements in array at line 1 column 21"},
      {"refused", R"({"rating":1,"rating":2})", nullptr, "duplicate field `rating` at line 1 column 20"},
      {"refused", R"({"selectionStatus":"a","selection_status":"b"})", nullptr, "duplicate field `selectionStatus` at line 1 column 41"},
      {"refused", R"({"develop":{"exposure":1,"exposure":1}})", nullptr, "duplicate field `exposure` at line 1 column 35"},
      {"refused", "{\n  \"rating\": \"x\"\n}", nullptr, "invalid type: string \"x\", expected u8 at line 2 column 15"},
      {"refused", "[", nullptr, "EOF while parsing a list at line 1 column 1"},
      {"refused", "{", nullptr, "EOF while parsing an object at line 1 column 1"},
      {"refused", "", nullptr, "EOF while parsing a value at line 1 column 0"},
      {"refused", "{\"rating\": 1", nullptr, "EOF while parsing an object at line 1 column 12"},
      {"refused", "{\"label\": \"re", nullptr, "EOF while parsing a string at line 1 column 13"},
      {"refused", R"({"rating":1}x)", nullptr, "trailing characters at line 1 column 13"},
      {"refused", "{\n  \"rating\": 1,\n}", nullptr, "trailing comma at line 3 column 1"},
      {"refused", R"({"a":tru})", nullptr, "expected ident at line 1 column 9"},
      {"refused", R"({rating:1})", nullptr, "key must be a string at line 1 column 2"},
      {"refused", R"({"rating" 1})", nullptr, "expected `:` at line 1 column 11"},
      {"refused", R"({"rating":01})", nullptr, "invalid number at line 1 column 12"},
      {"refused", "{\"label\":\"a\x01\"}", nullptr, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"refused", "{\"label\":\"\xFF\"}", nullptr, "invalid unicode code point at line 1 column 11"},
      {"refused", R"({"label":"\ud800"})", nullptr, "unexpected end of hex escape at line 1 column 16"},
      {"refused", R"({"label":"\q"})", nullptr, "invalid escape at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.input);
    auto r = sidecar_from_text(c.input);
    // Refusal rows have to leave the loop here, before their empty expect function would be
    // called.
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Starting from defaults makes each row check the members it does not mention as well: a
    // reader that changed a second member by mistake would fail the comparison.
    Sidecar want;
    c.expect(want);
    Sidecar got = normalize_sidecar(*r);
    // The text check tells 0.0 from -0.0, which float comparison treats as equal. The record check
    // below catches non-finite values, which the text would show as null.
    EXPECT_EQ(sidecar_to_json(got), sidecar_to_json(want));
    EXPECT_EQ(got, want);
    // This depends on the order of the crop steps. At x 0.98 the second pass raises the width
    // 0.01999998 to 0.05 again and then cuts it back to the same value.
    EXPECT_EQ(normalize_sidecar(got), got) << "normalising twice changes nothing";
  }
}

// The readers check that a value fits its type, not that it makes sense: 9 fits a u8 and is kept,
// while 256 would be refused. Code that needs values in range must call normalize_sidecar after
// reading.
TEST(SidecarNormalize, ReadersDoNotNormalise) {
  auto r = sidecar_from_text(R"({"rating":9,"label":"Red","transform":{"orientationRotation":-90}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rating, 9);
  EXPECT_EQ(r->label, "Red");
  EXPECT_EQ(r->transform.orientation_rotation, -90);
  // The text has no version member, so this is the default that the reader fills in.
  EXPECT_EQ(r->version, 2u);
}

// Values a JSON text cannot hold: NaN takes the lower bound of its clamp
// (0.05 for a crop size), infinities the bound they pass.
TEST(SidecarNormalize, NotANumber) {
  Sidecar s;
  s.develop.exposure = kNaN;
  s.develop.contrast = kNaN;
  s.develop.highlight_protection = kNaN;
  s.develop.saturation = kInf;
  s.develop.shadows = -kInf;
  s.transform.rotation = kNaN;
  // The position becomes 0, 0 and each size becomes 0.05. The edge limit of 1 - 0 then leaves the
  // sizes alone.
  s.transform.crop = crop(kNaN, kNaN, kNaN, kNaN);
  s.develop.nikon = NikonDevelop{kNaN, 1, 1, 1, 1};
  Sidecar n = normalize_sidecar(s);
  // The limits are whole numbers that a float holds exactly, so comparing with integers is exact
  // here.
  EXPECT_EQ(n.develop.exposure, -5);
  EXPECT_EQ(n.develop.contrast, -100);
  EXPECT_EQ(n.develop.highlight_protection, 0);
  EXPECT_EQ(n.develop.saturation, 100);
  EXPECT_EQ(n.develop.shadows, -100);
  EXPECT_EQ(n.transform.rotation, -45);
  EXPECT_EQ(*n.transform.crop, crop(0, 0, 0.05f, 0.05f));
  // The nikon exposure is the exception to the clamping rule: NaN and infinity both become 0
  // instead of a bound. A finite value is still clamped, as the row that turns -6 into -5 shows.
  EXPECT_EQ(n.develop.nikon->exposure, 0);
  // The source record still holds its unnormalised values, because normalize_sidecar returned its
  // result separately, so it can be changed and used again.
  s.develop.nikon->exposure = kInf;
  EXPECT_EQ(normalize_sidecar(s).develop.nikon->exposure, 0);
}

// A parsed value no longer knows where its parts stood in a text, so the messages match those of
// the text reader but without the line and column.
TEST(SidecarReader, ValueReaderHasNoPositionAndOrdersKeys) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Byte order also decides the alias row: "S" sorts before "_", so selectionStatus is taken first
  // and selection_status is the repeat. The message names the field by its main spelling,
  // whichever key came second.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Sidecar"},
      // Of two faulty keys the first in byte order is reported, whatever the
      // sender's order.
      {R"({"rating":"x","label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"selection_status":"b","selectionStatus":"a"})", "duplicate field `selectionStatus`"},
      {R"({"transform":{"crop":{"x":0}}})", "missing field `y`"},
      {R"({"transform":{"crop":[1,2]}})", "invalid length 2, expected struct CropRect with 4 elements"},
      {R"([0,null,"",{},{},2,7])", "invalid length 7, expected fewer elements in array"},
      {R"({"rating":300})", "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) {
    // Each input must itself be valid JSON, so that the error comes from the record reader and not
    // from Json::parse.
    auto r = sidecar_from_json(Json::parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  // The sample survives the detour through Json byte for byte. The order in which the reader
  // visits keys does not show, because the writer has a fixed order of its own.
  auto ok = sidecar_from_json(Json::parse(kFullPretty));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(sidecar_to_pretty_json(*ok), kFullPretty);
  auto t = transform_from_json(Json::parse(R"({"rotation":3})"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->fill_rotation);
  // A crop has no defaults: leaving out height fails, whereas the transform above could leave out
  // all but its rotation.
  EXPECT_FALSE(crop_rect_from_json(Json::parse(R"({"x":0,"y":0,"width":1})")));
  // Reading does not check the profile name. An unknown one is replaced with "standard" only by
  // the normaliser.
  EXPECT_TRUE(develop_from_json(Json::parse(R"({"toneProfile":"odd"})")));
  // The array form works for this part too: 1 is the exposure, 256 the white balance, and the
  // remaining codes keep their defaults.
  EXPECT_EQ(nikon_develop_from_json(Json::parse(R"([1,256])"))->white_balance, 256u);
}

TEST(StrictJson, NumbersStringsAndLimits) {
  auto v = parse_strict_json(R"([-0, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1e-400, "\ud83d\ude00"])");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->items.size(), 6u);
  // Negative zero written as an integer loses its sign and counts as unsigned, unlike the float
  // -0.0.
  EXPECT_EQ(v->items[0].kind, StrictJson::Kind::Unsigned);
  EXPECT_EQ(v->items[1].u, 18446744073709551615ull);
  // One above the largest 64-bit unsigned value no longer fits an integer, so it is held as a
  // float. The integer_syntax flag and the kept digits let a caller still report it as an integer
  // with its exact spelling, as the record reader's refusals do.
  EXPECT_EQ(v->items[2].kind, StrictJson::Kind::Float);
  EXPECT_TRUE(v->items[2].integer_syntax);
  EXPECT_EQ(v->items[2].text, "18446744073709551616");
  EXPECT_FALSE(v->items[4].integer_syntax);
  EXPECT_EQ(v->items[3].i, std::numeric_limits<int64_t>::min());
  // A number too small for a double quietly becomes zero, while one too large is an error by
  // default, as checked below.
  EXPECT_EQ(v->items[4].f, 0.0);
  // The two escapes form a surrogate pair and are joined into one character of four UTF-8 bytes. A
  // lone half is refused, as the record table shows.
  EXPECT_EQ(v->items[5].text, "\xF0\x9F\x98\x80");
  // Beyond the double range: refused, unless the caller clamps.
  auto huge = parse_strict_json("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "number out of range at line 1 column 6");
  // The record reader needs this behaviour: an exposure of 1e400 has to arrive as infinity so that
  // the normaliser can clamp it to 5.
  auto clamped = parse_strict_json("[-1e400]", {.overflow_to_infinity = true});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->items[0].f, -std::numeric_limits<double>::infinity());
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep(100000, '[');
  auto d = parse_strict_json(deep);
  ASSERT_FALSE(d);
  // 128 open brackets are accepted and the next one stops the parse, so the column is 129 however
  // long the text is.
  EXPECT_EQ(d.error(), "recursion limit exceeded at line 1 column 129");
  // Repeated keys are kept in document order unless refused.
  auto dup = parse_strict_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->members.size(), 3u);
  // Index 2 is the second "a". Keeping both leaves it to the caller to decide what a repeat means:
  // the record reader refuses repeated known fields but lets unknown ones repeat.
  EXPECT_EQ(dup->members[2].value.u, 3u);
  auto refused = parse_strict_json(R"({"a":1,"a":3})", {.refuse_duplicate_keys = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate key `a` at line 1 column 10");
}

// A value nested far deeper than any record (60,000 arrays beside a valid
// key) is refused before it is copied, not followed down the stack.
TEST(SidecarReader, DeepValuesAreRefusedBeforeTheyAreCopied) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The keys stand for a nested part, an unknown member and a plain string. All must give the
  // depth error, so the check has to run before unknown keys are skipped and before label is found
  // to have the wrong type.
  for (const char* key : {"develop", "zzz", "label"}) {
    Json deep = Json::parse("{\"rating\":2,\"" + std::string(key) + "\":" + nested(60000) + "}");
    auto r = sidecar_from_json(deep);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), "recursion limit exceeded") << key;
  }
  // The same holds when the deep array is the record itself, and for the reader of a single part.
  EXPECT_FALSE(sidecar_from_json(Json::parse(nested(40000))));
  EXPECT_FALSE(develop_from_json(Json::parse(nested(200))));
  // The bound is the text reader's: 128 levels are copied, 129 are not.
  EXPECT_TRUE(strict_from_json(Json::parse(nested(128))));
  auto deeper = strict_from_json(Json::parse(nested(129)));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "recursion limit exceeded");
  // Both paths must share one limit, or a value accepted in one form would be refused in the
  // other.
  EXPECT_FALSE(parse_strict_json(nested(129)));
  EXPECT_TRUE(parse_strict_json(nested(128)));
}

}  // namespace
}  // namespace tarvilo
