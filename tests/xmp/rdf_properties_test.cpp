// The XML scanner and the rdf:Description property setter.
#include "xmp/rdf_properties.h"

#include <gtest/gtest.h>

#include <string>

#include "xmp/xml_scanner.h"

namespace tarvilo {
namespace {

// The three escaped bytes inside begin are the UTF-8 byte-order mark. Tests put this header and
// the wrappers below into both the input and the expected text, so an edit that disturbs bytes
// outside the description fails the comparison.
const std::string kHead = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
// Leaves x:xmpmeta and rdf:RDF open, so whatever is appended must end with kRdfClose or the same
// end tags. It binds only x and rdf; a body that uses xmp has to declare it itself.
const std::string kRdfOpen =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
const std::string kRdfClose = "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
// NX Studio's one-line packet: an empty description.
const std::string kOneLine = kHead + kRdfOpen + "<rdf:Description rdf:about=\"\"/>" + kRdfClose;

// A value sets the property and nullopt asks for its removal. The "xmp" prefix is only a
// preference: the setter picks another when the description binds that name to a different
// namespace.
PropertySetting xmp_setting(std::string local, std::optional<std::string> value) {
  return {std::string(kXmpNs), std::move(local), "xmp", std::move(value)};
}

// Offsets are half open, so end minus begin is the token length. The expected tokens joined
// together give back the whole input, which shows that no byte is skipped or reported twice.
TEST(XmlScanner, EventsCarryByteRanges) {
  std::string text = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"boom\">]><a x='1' y=\"2\"><!--c--><b/>t&amp;<![CDATA[<z>]]></a>";
  xml::Scanner s(text);
  std::vector<std::pair<xml::EventKind, std::string>> seen;
  for (;;) {
    auto e = s.next();
    ASSERT_TRUE(e) << e.error();
    // There are two layers to test: the outer result is false on malformed XML, while an empty
    // inner optional means the input ended normally.
    if (!*e) break;
    seen.push_back({(*e)->kind, text.substr((*e)->begin, (*e)->end - (*e)->begin)});
    // Only the a element arrives as a StartTag. The self-closing b has its own kind, so its lack
    // of attributes does not trip the count of two.
    if ((*e)->kind == xml::EventKind::StartTag) {
      ASSERT_EQ((*e)->attributes.size(), 2u);
      EXPECT_EQ((*e)->attributes[0].raw_value, "1");
      EXPECT_EQ((*e)->attributes[0].quote, '\'');
    }
  }
  // The document type runs to its final "]>", not to the ">" that closes the entity declaration
  // inside it. Text keeps "&amp;" undecoded, and the CDATA section stays separate from the text it
  // touches.
  std::vector<std::pair<xml::EventKind, std::string>> want = {
      {xml::EventKind::Pi, "<?xml version=\"1.0\"?>"},
      {xml::EventKind::DocType, "<!DOCTYPE a [<!ENTITY e \"boom\">]>"},
      {xml::EventKind::StartTag, "<a x='1' y=\"2\">"},
      {xml::EventKind::Comment, "<!--c-->"},
      {xml::EventKind::EmptyTag, "<b/>"},
      {xml::EventKind::Text, "t&amp;"},
      {xml::EventKind::CData, "<![CDATA[<z>]]>"},
      {xml::EventKind::EndTag, "</a>"},
  };
  EXPECT_EQ(seen, want);
}

TEST(XmlScanner, ErrorsAndEntities) {
  // In order: mismatched end tag, unquoted value, repeated attribute, unterminated tag,
  // unterminated comment, and a raw "<" inside a value.
  for (const char* bad : {"<a></b>", "<a x=1/>", "<a x='1' x='2'/>", "<a", "<!-- open", "<a x='<'/>"}) {
    xml::Scanner s(bad);
    bool failed = false;
    // The error may come only after some good events, so the scanner is stepped repeatedly. The
    // bound ends the loop even if next() kept returning events.
    for (int k = 0; k < 10; ++k) {
      auto e = s.next();
      if (!e) {
        failed = true;
        break;
      }
      // A normal end leaves failed false, so the expectation below reports the input that was
      // wrongly accepted.
      if (!*e) break;
    }
    EXPECT_TRUE(failed) << bad;
  }
  // Covers the five predefined entities plus both numeric forms: decimal 65 is A, and hexadecimal
  // 42 is 66, which is B.
  EXPECT_EQ(*xml::unescape_xml("a&lt;b&gt;&amp;&quot;&apos;&#65;&#x42;"), "a<b>&\"'AB");
  // Entities a document type declares are never expanded.
  auto e = xml::unescape_xml("&e;");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("not expanded"), std::string::npos);
  // A reference must name a character XML allows, which rules out zero and the surrogate D800. The
  // last case lacks its closing semicolon.
  EXPECT_FALSE(xml::unescape_xml("&#0;"));
  EXPECT_FALSE(xml::unescape_xml("&#xD800;"));
  EXPECT_FALSE(xml::unescape_xml("&amp"));
}

TEST(RdfProperties, RatingAndLabelIntoTheOneLinePacket) {
  // The number in the pair ends up in photoshop:Urgency and the string in xmp:Label. The rating 3
  // is written twice, as xmp:Rating 3 and as MicrosoftPhoto:Rating 50.
  NkscRatingLabel rl{std::make_pair(1u, std::string("Red")), 3};
  auto r = set_rating_label_properties(kOneLine, rl);
  ASSERT_TRUE(r) << r.error();
  // The self-closing tag has to be opened into a start and end pair to hold children. Each missing
  // namespace is declared once, in the order the properties first need it, so xmp appears once
  // although Label and Rating both use it.
  EXPECT_EQ(*r, kHead + kRdfOpen +
                    "<rdf:Description rdf:about=\"\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
                    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:MicrosoftPhoto=\"http://ns.microsoft.com/photo/1.0/\">"
                    "<photoshop:Urgency>1</photoshop:Urgency><xmp:Label>Red</xmp:Label><xmp:Rating>3</xmp:Rating>"
                    "<MicrosoftPhoto:Rating>50</MicrosoftPhoto:Rating></rdf:Description>" +
                    kRdfClose);
  // Without a label, neither Urgency nor Label is written. A rating of 0 also yields no xmp:Rating
  // but still writes MicrosoftPhoto:Rating 0, so that is the only namespace declared.
  auto zero = set_rating_label_properties(kOneLine, NkscRatingLabel{std::nullopt, 0});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, kHead + kRdfOpen +
                       "<rdf:Description rdf:about=\"\" xmlns:MicrosoftPhoto=\"http://ns.microsoft.com/photo/1.0/\">"
                       "<MicrosoftPhoto:Rating>0</MicrosoftPhoto:Rating></rdf:Description>" +
                       kRdfClose);
  // Applying the same values again changes nothing.
  EXPECT_EQ(*set_rating_label_properties(*r, rl), *r);
  // The Microsoft value is not a multiple of the rating: 3 gives 50, yet 9 gives 99.
  auto nine = set_rating_label_properties(kOneLine, NkscRatingLabel{std::nullopt, 9});
  ASSERT_TRUE(nine);
  EXPECT_NE(nine->find("<MicrosoftPhoto:Rating>99</MicrosoftPhoto:Rating>"), std::string::npos);
}

TEST(RdfProperties, NothingToChangeKeepsEveryByte) {
  std::string text = kHead + kRdfOpen + "<rdf:Description rdf:about=\"\"/>" + kRdfClose;
  // Removing a property that is absent makes no edit at all: the tag stays self-closing and no
  // xmlns:xmp is added.
  auto r = set_description_properties(text, {xmp_setting("Rating", std::nullopt)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, text);
  // Here the property already holds the requested value, so the layout around it must survive too.
  std::string with = kHead + kRdfOpen +
                     "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
                     "  <xmp:Rating>4</xmp:Rating>\n</rdf:Description>" +
                     kRdfClose;
  EXPECT_EQ(*set_description_properties(with, {xmp_setting("Rating", "4")}), with);
}

TEST(RdfProperties, AttributeFormIsDroppedAndAddedAsChild) {
  std::string text = kHead + kRdfOpen +
                     "<rdf:Description rdf:about='' xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"2\" "
                     "xmp:Note='say \"hi\"'>\n  <xmp:Other>1</xmp:Other>\n</rdf:Description>" +
                     kRdfClose;
  auto r = set_description_properties(text, {xmp_setting("Rating", "5")});
  ASSERT_TRUE(r) << r.error();
  // The new child goes in before the first existing one and repeats its leading line break and
  // indent. The rebuilt start tag uses double quotes, so about='' becomes about="", but Note keeps
  // its single quotes because its value contains double ones.
  EXPECT_EQ(*r, kHead + kRdfOpen +
                    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
                    "xmp:Note='say \"hi\"'>\n  <xmp:Rating>5</xmp:Rating>\n  <xmp:Other>1</xmp:Other>\n</rdf:Description>" +
                    kRdfClose);
}

TEST(RdfProperties, ElementFormsReplacedOrRemoved) {
  std::string text = kHead + kRdfOpen +
                     "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
                     "  <xmp:Label><rdf:Alt><rdf:li>x</rdf:li></rdf:Alt></xmp:Label>\n"
                     "  <xmp:Rating/>\n"
                     "  <xmp:Gone>bye</xmp:Gone>\n"
                     "</rdf:Description>" +
                     kRdfClose;
  // Existing elements are edited where they stand, whatever their form: structured content is
  // replaced whole and an empty element gains a value. Removing Gone also takes the white space
  // before it, so no blank line is left.
  auto r = set_description_properties(
      text, {xmp_setting("Label", "a&b<c\r\nd"), xmp_setting("Rating", "1"), xmp_setting("Gone", std::nullopt)});
  ASSERT_TRUE(r) << r.error();
  // The carriage return is written as &#13; because an XML parser turns a literal CR LF into a
  // single LF, which would lose it. The line feed can stay literal.
  EXPECT_EQ(*r, kHead + kRdfOpen +
                    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
                    "  <xmp:Label>a&amp;b&lt;c&#13;\nd</xmp:Label>\n"
                    "  <xmp:Rating>1</xmp:Rating>\n"
                    "</rdf:Description>" +
                    kRdfClose);
}

// A property nested in the content of another property that is replaced or
// removed goes with that content: the outer edit wins, the text stays well
// formed, and a value set on the nested property reaches the target instead.
TEST(RdfProperties, PropertiesInsideAnEditedProperty) {
  // Declaring xmp here also covers the nested descriptions, and no case needs a new declaration.
  // The start tag therefore stays the same and only the body is compared.
  const std::string open = "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">";
  struct Case {
    const char* name;
    std::string body;
    std::vector<PropertySetting> settings;
    std::string want;
  };
  // In the first two cases Rating comes out ahead of Label although it is listed second: its old
  // place vanishes with Label's content, so it is inserted as the first child. In the last case it
  // takes over the line break and space that stood before the removed Label.
  const Case cases[] = {
      {"attribute of a nested description",
       "<xmp:Label><rdf:Description xmp:Rating=\"2\"/></xmp:Label>",
       {xmp_setting("Label", "Red"), xmp_setting("Rating", "4")},
       "<xmp:Rating>4</xmp:Rating><xmp:Label>Red</xmp:Label>"},
      {"element of a nested description",
       "<xmp:Label><rdf:Description><xmp:Rating>2</xmp:Rating></rdf:Description></xmp:Label>",
       {xmp_setting("Label", "Red"), xmp_setting("Rating", "4")},
       "<xmp:Rating>4</xmp:Rating><xmp:Label>Red</xmp:Label>"},
      {"removed inside a removed property",
       "\n <xmp:Label><rdf:Description><xmp:Rating>3</xmp:Rating></rdf:Description></xmp:Label>",
       {xmp_setting("Rating", std::nullopt), xmp_setting("Label", std::nullopt)}, ""},
      {"set inside a removed property",
       "\n <xmp:Label><rdf:Description><xmp:Rating>3</xmp:Rating></rdf:Description></xmp:Label>",
       {xmp_setting("Rating", "5"), xmp_setting("Label", std::nullopt)}, "\n <xmp:Rating>5</xmp:Rating>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set_description_properties(kHead + kRdfOpen + open + c.body + "</rdf:Description>" + kRdfClose, c.settings);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, kHead + kRdfOpen + open + c.want + "</rdf:Description>" + kRdfClose);
  }
}

TEST(RdfProperties, PrefixTakenByAnotherNamespace) {
  std::string text = kHead + kRdfOpen + "<rdf:Description rdf:about=\"\" xmlns:xmp=\"urn:other\"/>" + kRdfClose;
  auto r = set_description_properties(text, {xmp_setting("Rating", "2")});
  ASSERT_TRUE(r) << r.error();
  // Rebinding xmp would change the meaning of markup already using it, so a number is appended to
  // the preferred prefix.
  EXPECT_EQ(*r, kHead + kRdfOpen +
                    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"urn:other\" xmlns:xmp1=\"http://ns.adobe.com/xap/1.0/\">"
                    "<xmp1:Rating>2</xmp1:Rating></rdf:Description>" +
                    kRdfClose);
  // With xmp and xmp1 both taken, the search moves on to xmp2.
  std::string both = kHead + kRdfOpen +
                     "<rdf:Description rdf:about=\"\" xmlns:xmp=\"urn:a\" xmlns:xmp1=\"urn:b\"/>" + kRdfClose;
  EXPECT_NE(set_description_properties(both, {xmp_setting("Rating", "2")})->find("<xmp2:Rating>2</xmp2:Rating>"),
            std::string::npos);
}

TEST(RdfProperties, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The attribute and element forms count as the same property, so one of each is already a
  // duplicate.
  const std::string dup = kHead + kRdfOpen +
                          "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"1\">"
                          "<xmp:Rating>2</xmp:Rating></rdf:Description>" +
                          kRdfClose;
  // Errors from reading the XML share one prefix, while a readable packet with unusable properties
  // gets a different one. In the second case neither description is a direct child of rdf:RDF. The
  // entity case shows that namespace declarations are decoded as well, so an unknown entity there
  // stops the edit.
  const Case cases[] = {
      {dup, "NKSCの評価・ラベル情報に Rating が複数あります"},
      {kHead + "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
               "<x:y><rdf:Description><rdf:Description rdf:about=\"\"/></rdf:Description></x:y></rdf:RDF></x:xmpmeta>",
       "NKSCの評価・ラベル情報に rdf:Description がありません"},
      {"</a>", "NKSCのXMLを解析できません: 対応しない終了タグがあります"},
      {"<a><b></b>", "NKSCのXMLを解析できません: 終了タグがありません"},
      {"<?xml version=\"1.0\"?><!-- c -->", "NKSCのXMLを解析できません: ルート要素がありません"},
      {"<a/><b/>", "NKSCのXMLを解析できません: ルート要素が複数あります"},
      {"x<a/>", "NKSCのXMLを解析できません: ルート要素の外に文字列があります"},
      {"<a/>&amp;", "NKSCのXMLを解析できません: ルート要素の外に文字列があります"},
      {"<![CDATA[x]]><a/>", "NKSCのXMLを解析できません: ルート要素の外に文字列があります"},
      {"<a xmlns:p=\"&bomb;\"/>",
       "NKSCのXMLを解析できません: unknown entity &bomb; (entities are not expanded)"},
  };
  for (const auto& c : cases) {
    auto r = set_description_properties(c.text, {xmp_setting("Rating", "3")});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A doubled MicrosoftPhoto:Rating is named by its local name too.
  std::string ms = kHead + kRdfOpen +
                   "<rdf:Description rdf:about=\"\" xmlns:MicrosoftPhoto=\"http://ns.microsoft.com/photo/1.0/\">"
                   "<MicrosoftPhoto:Rating>1</MicrosoftPhoto:Rating><MicrosoftPhoto:Rating>1</MicrosoftPhoto:Rating>"
                   "</rdf:Description>" +
                   kRdfClose;
  // Both elements hold the same value, yet the duplicate is still refused rather than merged.
  auto r = set_rating_label_properties(ms, NkscRatingLabel{std::nullopt, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NKSCの評価・ラベル情報に Rating が複数あります");
  // Only a description directly inside rdf:RDF is a target; a nested one is not.
  std::string nested = kHead + kRdfOpen +
                       "<rdf:Bag><rdf:Description rdf:about=\"\"/></rdf:Bag>" + kRdfClose;
  auto n = set_description_properties(nested, {xmp_setting("Rating", "3")});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "NKSCの評価・ラベル情報に rdf:Description がありません");
  // White space and a byte-order mark around the root are fine.
  std::string ws = "\xEF\xBB\xBF \n" + kRdfOpen + "<rdf:Description rdf:about=\"\"/>" + "</rdf:RDF></x:xmpmeta>\n\xE3\x80\x80";
  EXPECT_TRUE(set_description_properties(ws, {xmp_setting("Rating", "3")}));
}

TEST(RdfProperties, EscapeXmlText) {
  // Both quote characters are escaped along with the markup characters, and CR becomes a
  // reference, while line feed and tab pass through unchanged.
  EXPECT_EQ(escape_xml_text("a&<>\"'\r\n\tz"), "a&amp;&lt;&gt;&quot;&apos;&#13;\n\tz");
}

}  // namespace
}  // namespace tarvilo

namespace tarvilo {
namespace {

// A prefix used without a declaration is refused: the declaration an edit
// would add could otherwise give the stray markup a meaning it never had.
TEST(RdfProperties, UndeclaredPrefixIsRefused) {
  const std::string open = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
  // The second body uses the stray prefix on Label while only Rating is being set, so the refusal
  // covers the whole text and not just the edited property.
  for (std::string body : {"<rdf:Description rdf:about=\"\" xmp:Rating=\"2\"/>",
                           "<rdf:Description rdf:about=\"\"><xmp:Label>Red</xmp:Label></rdf:Description>"}) {
    auto r = set_description_properties(open + body + "</rdf:RDF></x:xmpmeta>",
                                        {{std::string(kXmpNs), "Rating", "xmp", std::string("4")}});
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), "NKSCのXMLを解析できません: undeclared namespace prefix `xmp`");
  }
}

}  // namespace
}  // namespace tarvilo
