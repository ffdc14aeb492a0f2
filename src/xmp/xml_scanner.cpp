/*
 * Cuts XML text into events that are views into the caller's bytes, so that text must outlive
 * them. next() looks at the first bytes at i_ and either handles text and processing instructions
 * itself or passes the work to markup_decl() or tag(). Each success moves i_ to the event's end,
 * so successive events adjoin without gaps. The names of open elements wait in open_, where start
 * tags push and end tags pop. Content and attribute values come out still escaped, and
 * unescape_xml is a separate step for the caller.
 */
#include "xmp/xml_scanner.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/utf8.h"

namespace tarvilo::xml {

// Compares the four bytes XML counts as white space directly, because std::isspace depends on the
// locale and also accepts vertical tab and form feed.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

namespace {

// Works by exclusion: whatever is not a delimiter passes, so the bytes of a multi-byte UTF-8 name
// are accepted without decoding.
bool name_char(char c) {
  return !(is_xml_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' || c == '?' ||
           c == '!' || c == '&');
}

// The first 16 attributes are compared as they arrive, at most 120 comparisons in total; a 17th
// brings in the sorted check.
constexpr size_t kDirectCompare = 16;

// The index of the first attribute whose key an earlier one already has.
std::optional<size_t> first_repeated_key(const std::vector<Attribute>& attrs) {
  std::vector<std::pair<std::string_view, size_t>> keys;
  keys.reserve(attrs.size());
  for (size_t k = 0; k < attrs.size(); ++k) keys.emplace_back(attrs[k].key, k);
  // Pairs order by key and then by index, so equal keys end up side by side in document order.
  std::sort(keys.begin(), keys.end());
  std::optional<size_t> first;
  // The second entry of a run of equal keys is that key's earliest repeat, and the lowest of these
  // wins. For keys a b a b a the sorted indexes are 0 2 4 and 1 3, the candidates are 2 and 3, and
  // the answer is 2. The empty view used at k = 1 differs from every key, since tag() refuses
  // empty names.
  for (size_t k = 1; k < keys.size(); ++k)
    if (keys[k].first == keys[k - 1].first && keys[k - 1].first != (k >= 2 ? keys[k - 2].first : std::string_view()))
      first = std::min(first.value_or(keys[k].second), keys[k].second);
  return first;
}

}  // namespace

// Later colons stay in the local part: "a:b:c" gives "a" and "b:c".
std::pair<std::string_view, std::string_view> split_qname(std::string_view q) {
  size_t colon = q.find(':');
  if (colon == std::string_view::npos) return {{}, q};
  return {q.substr(0, colon), q.substr(colon + 1)};
}

std::string Scanner::error(std::string_view what, size_t at) const {
  return std::string(what) + " at byte " + std::to_string(at);
}

Result<std::optional<Event>> Scanner::next() {
  // The end is reported even while elements are still open; a caller that needs a complete
  // document has to check open_elements().
  if (i_ >= s_.size()) return std::optional<Event>{};
  size_t start = i_;
  if (s_[i_] != '<') {
    size_t lt = s_.find('<', i_);
    if (lt == std::string_view::npos) lt = s_.size();
    Event e;
    e.kind = EventKind::Text;
    e.begin = start;
    e.end = lt;
    e.content = s_.substr(start, lt - start);
    i_ = lt;
    return std::optional<Event>(std::move(e));
  }
  if (s_.substr(i_, 2) == "<?") {
    // Searching from i_ + 2 keeps the opening question mark from also serving as the closing one,
    // so "<?>" is unterminated.
    size_t close = s_.find("?>", i_ + 2);
    if (close == std::string_view::npos) return fail(error("unterminated processing instruction", start));
    Event e;
    e.kind = EventKind::Pi;
    e.begin = start;
    e.end = close + 2;
    e.content = s_.substr(start + 2, close - start - 2);
    i_ = e.end;
    return std::optional<Event>(std::move(e));
  }
  if (s_.substr(i_, 2) == "<!") {
    auto e = markup_decl(start);
    if (!e) return fail(e.error());
    return std::optional<Event>(std::move(*e));
  }
  auto e = tag(start);
  if (!e) return fail(e.error());
  return std::optional<Event>(std::move(*e));
}

Result<Event> Scanner::markup_decl(size_t start) {
  Event e;
  e.begin = start;
  if (s_.substr(start, 4) == "<!--") {
    size_t close = s_.find("-->", start + 4);
    if (close == std::string_view::npos) return fail(error("unterminated comment", start));
    e.kind = EventKind::Comment;
    e.content = s_.substr(start + 4, close - start - 4);
    e.end = close + 3;
  } else if (s_.substr(start, 9) == "<![CDATA[") {
    // CDATA is literal: running its content through unescape_xml would wrongly turn a written
    // &amp; into a bare ampersand.
    size_t close = s_.find("]]>", start + 9);
    if (close == std::string_view::npos) return fail(error("unterminated CDATA section", start));
    e.kind = EventKind::CData;
    e.content = s_.substr(start + 9, close - start - 9);
    e.end = close + 3;
  } else if (s_.substr(start, 9) == "<!DOCTYPE") {
    // Passed over whole, internal subset and quoted literals included, and
    // never interpreted.
    size_t k = start + 9;
    // A '>' ends the declaration only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b
    // ">">]> the first '>' is quoted, the second meets bracket == 1, and the third, after the ']',
    // ends it.
    int bracket = 0;
    char quote = 0;
    for (; k < s_.size(); ++k) {
      char c = s_[k];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++bracket;
      } else if (c == ']') {
        --bracket;
      } else if (c == '>' && bracket <= 0) {
        break;
      }
    }
    if (k >= s_.size()) return fail(error("unterminated document type declaration", start));
    e.kind = EventKind::DocType;
    e.content = s_.substr(start + 2, k - start - 2);
    e.end = k + 1;
  } else {
    return fail(error("unknown markup declaration", start));
  }
  i_ = e.end;
  return e;
}

Result<Event> Scanner::tag(size_t start) {
  Event e;
  e.begin = start;
  size_t k = start + 1;
  bool closing = k < s_.size() && s_[k] == '/';
  if (closing) ++k;
  size_t name_start = k;
  while (k < s_.size() && name_char(s_[k])) ++k;
  if (k == name_start) return fail(error("invalid tag name", start));
  e.name = s_.substr(name_start, k - name_start);
  if (closing) {
    while (k < s_.size() && is_xml_space(s_[k])) ++k;
    if (k >= s_.size()) return fail(error("unexpected end of input inside an end tag", start));
    if (s_[k] != '>') return fail(error("unexpected character in an end tag", k));
    e.kind = EventKind::EndTag;
    e.end = k + 1;
    // With nothing open the end tag passes without a name check. Otherwise names must agree byte
    // for byte, prefix included.
    if (!open_.empty()) {
      if (open_.back() != e.name)
        return fail(error("end tag </" + std::string(e.name) + "> does not match <" + std::string(open_.back()) + ">",
                          start));
      open_.pop_back();
    }
    i_ = e.end;
    return e;
  }
  for (;;) {
    size_t ws = k;
    while (k < s_.size() && is_xml_space(s_[k])) ++k;
    if (k >= s_.size()) return fail(error("unexpected end of input inside a tag", start));
    char c = s_[k];
    if (c == '>') {
      e.kind = EventKind::StartTag;
      e.end = k + 1;
      // Empty tags are not pushed, so open_elements() counts an element right after its start tag
      // but is unchanged by <a/>.
      open_.push_back(e.name);
      break;
    }
    if (c == '/') {
      if (k + 1 >= s_.size() || s_[k + 1] != '>') return fail(error("expected `/>`", k));
      e.kind = EventKind::EmptyTag;
      e.end = k + 2;
      break;
    }
    // ws marks where this round began, so k == ws means no white space was skipped: a="1"b="2" is
    // refused here, while a="1"/> has already left the loop.
    if (k == ws) return fail(error("expected white space before an attribute", k));
    size_t key_start = k;
    while (k < s_.size() && name_char(s_[k])) ++k;
    if (k == key_start) return fail(error("invalid attribute name", k));
    std::string_view key = s_.substr(key_start, k - key_start);
    while (k < s_.size() && is_xml_space(s_[k])) ++k;
    if (k >= s_.size() || s_[k] != '=') return fail(error("expected `=` after attribute " + std::string(key), k));
    ++k;
    while (k < s_.size() && is_xml_space(s_[k])) ++k;
    if (k >= s_.size() || (s_[k] != '"' && s_[k] != '\''))
      return fail(error("expected a quoted value for attribute " + std::string(key), k));
    char quote = s_[k++];
    size_t close = s_.find(quote, k);
    if (close == std::string_view::npos) return fail(error("unterminated attribute value", k));
    std::string_view value = s_.substr(k, close - k);
    // This also exposes a forgotten closing quote: in <a b="1><c d="2"> the value runs on to 1><c
    // d= and contains a '<'.
    if (value.find('<') != std::string_view::npos) return fail(error("`<` in an attribute value", k));
    // Few attributes are compared directly; a long run is checked once at
    // the end of the tag, so a tag of many attributes stays linear.
    if (e.attributes.size() < kDirectCompare) {
      for (const auto& a : e.attributes)
        if (a.key == key) return fail(error("duplicate attribute " + std::string(key), key_start));
    }
    e.attributes.push_back({key, value, quote});
    k = close + 1;
  }
  if (e.attributes.size() > kDirectCompare) {
    // The keys are views into s_, so subtracting the data pointers gives the repeated attribute's
    // byte offset.
    if (auto dup = first_repeated_key(e.attributes))
      return fail(error("duplicate attribute " + std::string(e.attributes[*dup].key),
                        static_cast<size_t>(e.attributes[*dup].key.data() - s_.data())));
  }
  i_ = e.end;
  return e;
}

Result<std::string> unescape_xml(std::string_view raw) {
  std::string out;
  // A reference is always longer than the UTF-8 bytes it stands for, so the output fits in this
  // reservation.
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos) return fail("unterminated reference");
    std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.size() > 1 && ref[0] == '#') {
      uint32_t cp = 0;
      std::from_chars_result r{};
      if (ref[1] == 'x') r = std::from_chars(ref.data() + 2, ref.data() + ref.size(), cp, 16);
      else r = std::from_chars(ref.data() + 1, ref.data() + ref.size(), cp, 10);
      bool hex = ref[1] == 'x';
      // The whole reference must be consumed, which refuses &#12a; and, through the decimal
      // branch, &#X41;. Zero, surrogates and values above 0x10FFFF name no usable character.
      if (r.ec != std::errc() || r.ptr != ref.data() + ref.size() || (hex && ref.size() == 2) || cp == 0 ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return fail("invalid character reference &" + std::string(ref) + ";");
      utf8::append_code_point(out, cp);
    } else {
      return fail("unknown entity &" + std::string(ref) + "; (entities are not expanded)");
    }
    // Continuing after the semicolon means replaced text is not scanned again: &amp;lt; becomes
    // &lt; and not '<'.
    i = semi + 1;
  }
  return out;
}

}  // namespace tarvilo::xml
