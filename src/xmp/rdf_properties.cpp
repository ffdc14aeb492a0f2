/*
 * Changes chosen properties in the RDF descriptions of an XML text and leaves the remaining bytes
 * as they were written. One pass over the text tracks namespaces and open elements and records
 * byte offsets of descriptions, matching properties and the place where new content can go. The
 * settings are then turned into replacements against those offsets, which are sorted and applied
 * in a single rebuild. The same scan also serves two read-only uses: cutting out descriptions that
 * stand on their own, and reading property values. Much of what the scan records is views into the
 * input, so the text must outlive the editor object.
 */
#include "xmp/rdf_properties.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "xmp/texts.h"

namespace tarvilo {

// A carriage return is written as a character reference because an XML parser turns a literal one
// into a line feed, which would change the value on the next read. Both quote characters are
// escaped too, so the result also fits inside an attribute value.
std::string escape_xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xml_error_message(std::string_view detail) {
  return std::string(texts::kNkscXmlUnreadable) + std::string(detail);
}

namespace {

// Unicode White_Space and U+FEFF (a byte-order mark before the root is
// harmless); anything else outside the root element is refused.
bool only_white_space(std::string_view s) {
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < s.size()) {
    uint8_t c = b(i);
    uint32_t cp;
    size_t n;
    // Decodes one UTF-8 character by hand: the lead byte gives the length n and the top bits, and
    // the loop below adds six bits per following byte. For C2 A0, cp starts as 0x02 and becomes
    // (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
    else return false;
    // A sequence cut off by the end of the text is refused here, before its missing bytes would be
    // read.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    bool ws = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
              (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
              cp == 0x3000 || cp == 0xFEFF;
    if (!ws) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Checks what stands outside the root element. It must run before the event changes the caller's
// stack, since open_elements is the depth at which the event occurs. The caller keeps root_seen
// across calls: the first tag at depth zero sets it, and a second one is then an error.
std::optional<std::string> check_root_level(const xml::Event& e, size_t open_elements, bool& root_seen) {
  if (open_elements > 0) return std::nullopt;
  switch (e.kind) {
    case xml::EventKind::StartTag:
    case xml::EventKind::EmptyTag:
      if (root_seen) return std::string(texts::kXmlSecondRoot);
      root_seen = true;
      return std::nullopt;
    case xml::EventKind::Text:
      if (!only_white_space(e.content)) return std::string(texts::kXmlTextOutsideRoot);
      return std::nullopt;
    // Character data sections are refused here even when they hold nothing but white space, unlike
    // plain text.
    case xml::EventKind::CData: return std::string(texts::kXmlTextOutsideRoot);
    default: return std::nullopt;
  }
}

namespace {

// Ends a chain of hidden bindings: a declaration with this in shadowed was the first for its
// prefix, so closing its element leaves the prefix unbound.
constexpr uint32_t kNone = UINT32_MAX;

// One namespace declaration. The declarations of all open elements live on
// one stack (an element's own are pushed when it opens and popped when it
// closes), and each prefix's innermost binding is kept in one hash table, so
// a lookup costs the same however many declarations are in scope and no
// element copies the declarations around it.
struct NsDecl {
  std::string_view prefix;  // "" for a default namespace declaration
  std::string_view uri;     // unescaped
  std::string_view raw;     // the value as written, for copying it elsewhere
  char quote = '"';
  uint32_t shadowed = kNone;  // the binding of the same prefix that it hides
};

// Where descriptions are added when the text has none: the first rdf:RDF,
// else (wrapped in a new rdf:RDF) the root element.
struct Container {
  // Stays false when the text has no such element; the other fields mean something only once
  // note_container has set it.
  bool found = false;
  std::string_view name;
  bool empty = false;
  // Byte offsets into the text. end_begin is where new content is inserted; it starts out equal to
  // tag_end and end_element moves it to the start of the closing tag.
  size_t tag_begin = 0, tag_end = 0, end_begin = 0;
  std::vector<NsDecl> scope;
};

// Property is used for an element directly inside a description whose namespace and local name
// match a requested setting. Properties nobody asked for count as Other.
enum class FrameKind { Rdf, Description, Property, Other };

struct Frame {
  FrameKind kind = FrameKind::Other;
  size_t index = 0;  // Property: its occurrence; Description: its record; Rdf: its scope snapshot
  uint32_t decls_begin = 0;
  // Points at the editor's own container_ or root_, so end_element can complete the offset there
  // although the frame itself is a copy. Null for other elements.
  Container* container = nullptr;  // the container this element is
};

// The same property can be written as an attribute of the description's tag, as an element with
// content, or as a self-closing element; write_value and values() treat the three differently.
enum class Form { Attribute, Element, EmptyElement };

struct Occurrence {
  size_t setting = 0;
  Form form = Form::Element;
  size_t description = 0;  // the description it belongs to
  size_t attribute = 0;    // Attribute: which of its attributes
  bool nested = false;     // inside another property's element (a value of that property)
  std::string_view name;   // element forms: the name as written
  size_t begin = 0, end = 0;                  // whole element
  size_t content_begin = 0, content_end = 0;  // Element: between the tags
};

struct Description {
  std::string_view name;
  std::vector<xml::Attribute> attributes;
  bool top_level = false;
  bool empty = false;
  // end is the end of the start tag at first and moves past the closing tag in end_element, so for
  // a self-closing description it stays equal to tag_end.
  size_t tag_begin = 0, tag_end = 0, end = 0;
  size_t ancestors = 0;    // standalone extraction: the scope snapshot of its rdf:RDF
  std::vector<bool> drop;  // attributes to drop; empty while none is
};

// Replaces the bytes from begin up to but not including end with text. Equal offsets make a pure
// insertion, and an empty text a removal. Offsets refer to the original text, so edits can be
// collected in whatever order is convenient.
struct Edit {
  size_t begin, end;
  std::string text;
};

std::unexpected<RdfEditError> xml_fault(std::string detail) {
  return std::unexpected(RdfEditError{RdfEditFault::Xml, std::move(detail)});
}

bool is_declaration(std::string_view key) { return key == "xmlns" || key.starts_with("xmlns:"); }

std::string_view closing_of(bool empty) { return empty ? "/>" : ">"; }

// " xmlns:p=\"uri\"" as the declaration was written.
void append_declaration(std::string& out, const NsDecl& d) {
  out += d.prefix.empty() ? " xmlns=" : " xmlns:";
  if (!d.prefix.empty()) {
    out += d.prefix;
    out += '=';
  }
  // The raw value goes back between its own quotes, so a value that contains the other quote
  // character needs no new escaping.
  out += d.quote;
  out += d.raw;
  out += d.quote;
}

// Holds the state of one pass over one text. Call scan() first, and go on only if it succeeded;
// then call edit(), standalone() or values(). edit() adds to the collected edits, children and
// drop marks, so it is good for one call per object. standalone() needs keep_ancestor_scopes,
// because it reads the scope snapshots that are otherwise not taken. The settings are held by
// reference and must outlive the object.
class Editor {
 public:
  Editor(std::string_view text, const std::vector<PropertySetting>& settings, bool keep_ancestor_scopes = false)
      : text_(text), settings_(settings), keep_ancestor_scopes_(keep_ancestor_scopes) {}

  // Walks the events once, keeping a stack of open elements, and stops at the first error. Success
  // means a single root was found and its elements were all closed, so the end offsets of the
  // recorded elements are filled in.
  std::expected<void, RdfEditError> scan() {
    if (text_.size() > kMaxRdfText) return xml_fault("the text is larger than " + std::to_string(kMaxRdfText) + " bytes");
    xml::Scanner scanner(text_);
    bool root_seen = false;
    for (;;) {
      auto ev = scanner.next();
      if (!ev) return xml_fault(ev.error());
      if (!*ev) break;
      xml::Event& e = **ev;
      if (auto bad = check_root_level(e, stack_.size(), root_seen)) return xml_fault(*bad);
      switch (e.kind) {
        case xml::EventKind::StartTag:
        case xml::EventKind::EmptyTag:
          if (auto st = element(e); !st) return st;
          break;
        case xml::EventKind::EndTag:
          if (stack_.empty()) return xml_fault(std::string(texts::kXmlUnmatchedEndTag));
          end_element(e);
          break;
        default: break;
      }
    }
    if (!stack_.empty()) return xml_fault(std::string(texts::kXmlMissingEndTag));
    if (!root_seen) return xml_fault(std::string(texts::kXmlNoRoot));
    // Occurrences were recorded in document order, so each list here is in that order too; merging
    // duplicates relies on this to keep the first one.
    for (size_t k = 0; k < occurrences_.size(); ++k) by_setting_[occurrences_[k].setting].push_back(k);
    return {};
  }

  // Works out where missing properties will go, lets each setting queue its changes, then builds
  // the new text. A text without a top-level description is an error unless the options allow one
  // to be added, and even then some element must be able to hold it.
  std::expected<std::string, RdfEditError> edit(const RdfEditOptions& opts) {
    if (target_ == kNoTarget) {
      if (!opts.add_missing_description) return std::unexpected(RdfEditError{RdfEditFault::NoDescription, {}});
      if (!container_.found && !root_.found) return std::unexpected(RdfEditError{RdfEditFault::NoDescription, {}});
      // choose_prefix looks at this scope, so it has to be the one that holds where the new
      // description will stand, and it must be set before the first prefix is chosen.
      target_scope_ = container_.found ? container_.scope : root_.scope;
    }
    // A new description (or rdf:RDF) needs the RDF prefix before any other
    // declaration is added, so that it comes first in the new start tag.
    bool adding = target_ == kNoTarget && (!settings_.empty() || !opts.extra_descriptions.empty());
    std::string rdf_prefix;
    if (adding) {
      auto [p, l] = xml::split_qname(container_.name);
      // A container written as rdf:RDF gives "rdf" to reuse. One that relies on a default
      // namespace has no prefix to borrow, so a suitable one is looked up or declared.
      rdf_prefix = container_.found && !p.empty() ? std::string(p) : choose_prefix(kRdfNs, "rdf");
    }
    for (size_t s = 0; s < settings_.size(); ++s)
      if (auto st = apply_setting(s, opts.merge_duplicates); !st) return std::unexpected(st.error());
    // Must follow the settings: several of them can drop attributes from one tag or add to the
    // target, and those changes have to end up in a single edit. Separate edits of the same tag
    // would overlap, and apply_edits would keep just one of them.
    for (size_t k = 0; k < descriptions_.size(); ++k) start_tag_edit(k);
    if (target_ == kNoTarget || !opts.extra_descriptions.empty())
      insert_into_container(adding && !settings_.empty(), rdf_prefix, opts.extra_descriptions);
    return apply_edits();
  }

  // Copies each top-level description with the namespace declarations it inherited written into
  // its start tag, so the prefixes it uses still resolve once it stands alone.
  std::vector<std::string> standalone() const {
    std::vector<std::string> out;
    for (const Description& d : descriptions_) {
      if (!d.top_level) continue;
      std::unordered_set<std::string_view> own;
      for (const auto& a : d.attributes)
        if (is_declaration(a.key)) own.insert(a.key == "xmlns" ? std::string_view() : a.key.substr(6));
      size_t head_end = d.tag_end - closing_of(d.empty).size();
      std::string s(text_.substr(d.tag_begin, head_end - d.tag_begin));
      // A prefix the description declares itself is left out, since it overrides the inherited one
      // and writing both would put the same attribute twice in one tag.
      for (const NsDecl& decl : ancestor_scopes_[d.ancestors])
        if (!own.contains(decl.prefix)) append_declaration(s, decl);
      s += text_.substr(head_end, d.end - head_end);
      out.push_back(std::move(s));
    }
    return out;
  }

  // Answers one list per setting, in the order of the settings, with an entry for each occurrence
  // that belongs to the resource itself. A self-closing element gives an empty string, as raw
  // stays empty for it.
  std::vector<std::vector<std::optional<std::string>>> values() const {
    std::vector<std::vector<std::optional<std::string>>> out(settings_.size());
    for (const Occurrence& o : occurrences_) {
      if (!of_the_resource(o)) continue;
      std::string_view raw;
      if (o.form == Form::Attribute) raw = descriptions_[o.description].attributes[o.attribute].raw_value;
      else if (o.form == Form::Element) raw = text_.substr(o.content_begin, o.content_end - o.content_begin);
      std::optional<std::string> v;
      // A value with markup inside it, such as a list of items, is not plain text and is reported
      // as an empty optional; so is one whose references cannot be unescaped. The entry still
      // counts, so the caller can see that the property is present.
      if (raw.find('<') == std::string_view::npos) {
        if (auto u = xml::unescape_xml(raw)) v = std::move(*u);
      }
      out[o.setting].push_back(std::move(v));
    }
    return out;
  }

 private:
  static constexpr size_t kNoTarget = SIZE_MAX;

  std::string_view text_;
  const std::vector<PropertySetting>& settings_;
  bool keep_ancestor_scopes_;
  std::vector<Frame> stack_;
  std::vector<NsDecl> decls_;
  std::unordered_map<std::string_view, uint32_t> bindings_;
  // A deque because declarations keep views into these strings: push_back on a deque leaves
  // existing elements in place, whereas a growing vector would move them and leave the views
  // dangling.
  std::deque<std::string> unescaped_;  // declaration values that held references
  // How many elements of requested properties are open at this point; above zero, whatever is
  // found lies inside such a property's value.
  size_t open_properties_ = 0;
  std::vector<Occurrence> occurrences_;
  std::unordered_map<size_t, std::vector<size_t>> by_setting_;
  std::vector<Description> descriptions_;
  std::vector<std::vector<NsDecl>> ancestor_scopes_;
  size_t target_ = kNoTarget;
  std::vector<NsDecl> target_scope_;
  Container container_, root_;
  std::vector<NsDecl> add_decls_;
  std::vector<std::string> add_children_;
  std::vector<Edit> edits_;

  std::optional<std::string_view> resolve(std::string_view prefix) const {
    // XML binds this prefix without a declaration, so it must resolve even when the text never
    // declares it.
    if (prefix == "xml") return std::string_view("http://www.w3.org/XML/1998/namespace");
    auto it = bindings_.find(prefix);
    if (it == bindings_.end()) return std::nullopt;
    return decls_[it->second].uri;
  }

  // Makes d the innermost binding of its prefix and remembers the one it hides. If p is bound at
  // index 0 and bound again at index 3, bindings_ holds 3 and that declaration's shadowed holds 0;
  // unbinding puts 0 back. For a new prefix, try_emplace supplies kNone as the hidden binding.
  void bind(NsDecl d) {
    auto [it, fresh] = bindings_.try_emplace(d.prefix, kNone);
    d.shadowed = it->second;
    it->second = static_cast<uint32_t>(decls_.size());
    decls_.push_back(d);
  }

  // Removes declarations from the innermost outwards, down to the given stack size. The order
  // matters: each step restores the binding that the removed declaration hid, which must still be
  // on the stack.
  void unbind_from(uint32_t begin) {
    while (decls_.size() > begin) {
      const NsDecl& d = decls_.back();
      if (d.shadowed == kNone) bindings_.erase(d.prefix);
      else bindings_[d.prefix] = d.shadowed;
      decls_.pop_back();
    }
  }

  // The innermost binding of every prefix in scope, outermost first.
  std::vector<NsDecl> snapshot() const {
    std::vector<uint32_t> at;
    at.reserve(bindings_.size());
    for (const auto& [prefix, index] : bindings_) at.push_back(index);
    // The hash table has no useful order; sorting the stack positions brings back the order of
    // declaration.
    std::sort(at.begin(), at.end());
    std::vector<NsDecl> out;
    out.reserve(at.size());
    for (uint32_t k : at) out.push_back(decls_[k]);
    return out;
  }

  // Compares the namespace and local name, not the prefix, so a property is found whatever prefix
  // the text uses for it. If two settings name the same property, the first one gets the
  // occurrence.
  std::optional<size_t> setting_for(std::optional<std::string_view> uri, std::string_view local) const {
    if (!uri) return std::nullopt;
    for (size_t s = 0; s < settings_.size(); ++s)
      if (settings_[s].ns == *uri && settings_[s].local == local) return s;
    return std::nullopt;
  }

  bool is_rdf(std::optional<std::string_view> uri, std::string_view local, std::string_view want) const {
    return uri && *uri == kRdfNs && local == want;
  }

  void note_container(Container& c, const xml::Event& e) {
    c.found = true;
    c.name = e.name;
    c.empty = e.kind == xml::EventKind::EmptyTag;
    c.tag_begin = e.begin;
    c.tag_end = e.end;
    c.end_begin = e.end;
    c.scope = snapshot();
  }

  // Handles a start or self-closing tag. Its own declarations are bound first, because they
  // already apply to the tag's name and attributes, even to attributes written before them. After
  // that come the prefix checks, the classification of the element, and the push onto the stack.
  std::expected<void, RdfEditError> element(xml::Event& e) {
    Frame frame;
    frame.decls_begin = static_cast<uint32_t>(decls_.size());
    for (const auto& a : e.attributes) {
      if (!is_declaration(a.key)) continue;
      std::string_view uri = a.raw_value;
      if (uri.find('&') != std::string_view::npos) {
        auto u = xml::unescape_xml(a.raw_value);
        if (!u) return xml_fault(u.error());
        unescaped_.push_back(std::move(*u));
        uri = unescaped_.back();
      }
      bind({a.key == "xmlns" ? std::string_view() : a.key.substr(6), uri, a.raw_value, a.quote, kNone});
    }
    auto [prefix, local] = xml::split_qname(e.name);
    auto uri = resolve(prefix);
    // A prefix used without a declaration makes the document's meaning
    // unknowable, and a declaration this edit adds could silently give it
    // one (turning a stray attribute into a second rating): refuse it.
    if (!prefix.empty() && !uri) return xml_fault("undeclared namespace prefix `" + std::string(prefix) + "`");
    for (const auto& a : e.attributes) {
      auto [ap, al] = xml::split_qname(a.key);
      if (!ap.empty() && ap != "xmlns" && !resolve(ap))
        return xml_fault("undeclared namespace prefix `" + std::string(ap) + "`");
    }
    // The element is pushed at the very end, so the top of the stack is still its parent here.
    const bool is_root = stack_.empty();
    const bool parent_is_description = !is_root && stack_.back().kind == FrameKind::Description;
    const bool parent_is_rdf = !is_root && stack_.back().kind == FrameKind::Rdf;

    if (is_rdf(uri, local, "Description")) {
      size_t index = descriptions_.size();
      Description d;
      d.name = e.name;
      d.top_level = parent_is_rdf;
      d.empty = e.kind == xml::EventKind::EmptyTag;
      d.tag_begin = e.begin;
      d.tag_end = e.end;
      d.end = e.end;
      if (parent_is_rdf) d.ancestors = stack_.back().index;
      for (size_t k = 0; k < e.attributes.size(); ++k) {
        const auto& a = e.attributes[k];
        if (is_declaration(a.key)) continue;
        auto [ap, al] = xml::split_qname(a.key);
        if (ap.empty()) continue;  // unprefixed attributes are in no namespace
        if (auto s = setting_for(resolve(ap), al)) {
          Occurrence o;
          o.setting = *s;
          o.form = Form::Attribute;
          o.description = index;
          o.attribute = k;
          o.nested = open_properties_ > 0;
          occurrences_.push_back(o);
        }
      }
      // Moved only after the loop above has read the attributes. The whole list is kept,
      // declarations included, so the attribute index stored in each occurrence stays right.
      d.attributes = std::move(e.attributes);
      // The first top-level description receives properties the text lacks. Its scope has to be
      // captured now, while its own declarations are still bound.
      if (d.top_level && target_ == kNoTarget) {
        target_ = index;
        target_scope_ = snapshot();
      }
      descriptions_.push_back(std::move(d));
      frame.kind = FrameKind::Description;
      frame.index = index;
    } else if (is_rdf(uri, local, "RDF")) {
      frame.kind = FrameKind::Rdf;
      // Only the first rdf:RDF can take new content, but descriptions directly inside a later one
      // still count as top-level.
      if (!container_.found) {
        note_container(container_, e);
        frame.container = &container_;
      }
      if (keep_ancestor_scopes_) {
        frame.index = ancestor_scopes_.size();
        ancestor_scopes_.push_back(snapshot());
      }
    } else if (parent_is_description && setting_for(uri, local)) {
      Occurrence o;
      o.setting = *setting_for(uri, local);
      o.description = stack_.back().index;
      // Read before this element raises the counter below, so a property does not count as nested
      // in itself.
      o.nested = open_properties_ > 0;
      o.name = e.name;
      o.begin = e.begin;
      if (e.kind == xml::EventKind::EmptyTag) {
        o.form = Form::EmptyElement;
        o.end = e.end;
      } else {
        o.form = Form::Element;
        o.content_begin = e.end;
      }
      frame.kind = FrameKind::Property;
      frame.index = occurrences_.size();
      occurrences_.push_back(o);
    }
    // The root takes added descriptions only when the text has no rdf:RDF;
    // a root that is itself a description could not hold them.
    if (is_root && frame.kind == FrameKind::Other) {
      note_container(root_, e);
      frame.container = &root_;
    }
    if (e.kind == xml::EventKind::StartTag) {
      if (frame.kind == FrameKind::Property) ++open_properties_;
      stack_.push_back(frame);
    } else {
      // A self-closing element is not pushed and so gets no end_element call; its declarations
      // have to go out of scope here.
      unbind_from(frame.decls_begin);
    }
    return {};
  }

  // Undoes what element() did for the matching start tag and fills in the offsets that were
  // unknown until now. The stack must not be empty, which scan() checks before the call.
  void end_element(const xml::Event& e) {
    Frame f = stack_.back();
    stack_.pop_back();
    unbind_from(f.decls_begin);
    switch (f.kind) {
      case FrameKind::Property:
        --open_properties_;
        occurrences_[f.index].content_end = e.begin;
        occurrences_[f.index].end = e.end;
        break;
      case FrameKind::Description: descriptions_[f.index].end = e.end; break;
      default: break;
    }
    if (f.container) f.container->end_begin = e.begin;
  }

  // A property of the packet's resource itself: in a top-level description,
  // not inside the value of another property.
  bool of_the_resource(const Occurrence& o) const { return !o.nested && descriptions_[o.description].top_level; }

  // Only marks the attribute; start_tag_edit later writes the tag again without it. The list is
  // sized on first use, so an untouched description keeps an empty one.
  void drop_attribute(const Occurrence& o) {
    Description& d = descriptions_[o.description];
    if (d.drop.empty()) d.drop.assign(d.attributes.size(), false);
    d.drop[o.attribute] = true;
  }

  // Takes the white space before the element as well, so that removing a property on its own line
  // leaves no blank line behind.
  void remove_element(const Occurrence& o) {
    size_t from = o.begin;
    while (from > 0 && xml::is_xml_space(text_[from - 1])) --from;
    edits_.push_back({from, o.end, {}});
  }

  // Gives an existing occurrence its new value, or removes it when the setting has none. An
  // attribute is not rewritten in place: xmp:Rating="3" set to 5 is dropped from its tag and comes
  // back as a child element of the target description.
  void write_value(const Occurrence& o, const PropertySetting& setting) {
    if (o.form == Form::Attribute) {
      drop_attribute(o);
      if (setting.value) add_child(setting);
    } else if (!setting.value) {
      remove_element(o);
    } else if (o.form == Form::Element) {
      edits_.push_back({o.content_begin, o.content_end, escape_xml_text(*setting.value)});
    } else {
      std::string name(o.name);
      edits_.push_back({o.begin, o.end, "<" + name + ">" + escape_xml_text(*setting.value) + "</" + name + ">"});
    }
  }

  // Queues the element as text; start_tag_edit puts it into an existing target,
  // insert_into_container into a new description. The setting must have a value, which the callers
  // check.
  void add_child(const PropertySetting& setting) {
    std::string prefix = choose_prefix(setting.ns, setting.prefix);
    add_children_.push_back("<" + prefix + ":" + setting.local + ">" + escape_xml_text(*setting.value) + "</" +
                            prefix + ":" + setting.local + ">");
  }

  std::expected<void, RdfEditError> apply_setting(size_t s, bool merge_duplicates) {
    const PropertySetting& setting = settings_[s];
    static const std::vector<size_t> kNoOccurrences;
    auto it = by_setting_.find(s);
    const std::vector<size_t>& all = it == by_setting_.end() ? kNoOccurrences : it->second;
    if (merge_duplicates) {
      // The first occurrence of the resource's property takes the value; the
      // others go, so that one value remains.
      bool first = true;
      for (size_t k : all) {
        const Occurrence& o = occurrences_[k];
        if (!of_the_resource(o)) continue;
        if (first) write_value(o, setting);
        else if (o.form == Form::Attribute) drop_attribute(o);
        else remove_element(o);
        first = false;
      }
      if (first && setting.value) add_child(setting);
      return {};
    }
    // Without merging, occurrences in nested and non-top-level descriptions count as well, so more
    // than one anywhere in the text is refused rather than guessing which one is meant.
    if (all.size() > 1) return std::unexpected(RdfEditError{RdfEditFault::Duplicate, setting.local});
    const Occurrence* found = all.empty() ? nullptr : &occurrences_[all.front()];
    // An element inside another property's element goes with that element's
    // content; its value is then set on the target like a missing one.
    if (found && found->form != Form::Attribute && found->nested) found = nullptr;
    if (found) write_value(*found, setting);
    else if (setting.value) add_child(setting);
    return {};
  }

  // A prefix for `ns` at the target: one already bound to it there and not
  // shadowed, one this edit added, or the preferred prefix (numbered until
  // it is free).
  std::string choose_prefix(std::string_view ns, std::string_view preferred) {
    // A declared "prefix" holding a colon could never be used as one.
    for (auto it = target_scope_.rbegin(); it != target_scope_.rend(); ++it)
      if (!it->prefix.empty() && it->uri == ns && it->prefix.find(':') == std::string_view::npos)
        return std::string(it->prefix);
    // Lets later settings share a declaration: once a prefix has been added for a namespace, a
    // second property from it does not declare it again.
    for (const NsDecl& d : add_decls_)
      if (d.uri == ns) return std::string(d.prefix);
    if (taken_.empty())
      for (const NsDecl& d : target_scope_) taken_.insert(std::string(d.prefix));
    std::string prefix(preferred);
    // If "xmp" is already bound to some other namespace at the target, "xmp1" is tried next, then
    // "xmp2". Declaring "xmp" again would change what existing names under it mean.
    for (int n = 1; taken_.contains(prefix); ++n) prefix = std::string(preferred) + std::to_string(n);
    taken_.insert(prefix);
    added_prefixes_.push_back(prefix);
    added_uris_.emplace_back(ns);
    add_decls_.push_back({added_prefixes_.back(), added_uris_.back(), added_uris_.back(), '"', kNone});
    return prefix;
  }
  std::unordered_set<std::string> taken_;
  // Deques for the same reason as unescaped_: add_decls_ keeps views into these strings while more
  // are added.
  std::deque<std::string> added_prefixes_, added_uris_;

  void append_added(std::string& out) const {
    for (const NsDecl& decl : add_decls_) {
      out += " xmlns:";
      out += decl.prefix;
      out += "=\"";
      out += decl.uri;
      out += '"';
    }
  }

  // Builds at most one replacement for a description's start tag, joining dropped attributes,
  // added declarations and added children. A description with none of these is left alone.
  void start_tag_edit(size_t index) {
    const Description& d = descriptions_[index];
    const bool is_target = index == target_;
    const bool dropping = std::find(d.drop.begin(), d.drop.end(), true) != d.drop.end();
    const bool adding = is_target && (!add_decls_.empty() || !add_children_.empty());
    if (!dropping && !adding) return;
    std::string out;
    if (dropping) {
      out = "<" + std::string(d.name);
      for (size_t k = 0; k < d.attributes.size(); ++k) {
        if (d.drop[k]) continue;
        const auto& a = d.attributes[k];
        // The raw value is copied with its references intact, so a literal double quote in it
        // means it was written in single quotes and has to stay in them.
        char q = a.raw_value.find('"') != std::string_view::npos ? '\'' : '"';
        out += ' ';
        out += a.key;
        out += '=';
        out += q;
        out += a.raw_value;
        out += q;
      }
    } else {
      // With nothing to drop, the tag is copied as written up to its closing bracket, which keeps
      // its line breaks and spacing.
      out = std::string(text_.substr(d.tag_begin, d.tag_end - d.tag_begin - closing_of(d.empty).size()));
    }
    if (is_target) append_added(out);
    std::string children;
    if (is_target) {
      std::string sep;
      // When a line break follows the tag, that run of white space is repeated before each added
      // child, so new lines get the indentation of the content already there. Otherwise the
      // children are written without separators.
      if (d.tag_end < text_.size() && text_[d.tag_end] == '\n') {
        size_t k = d.tag_end;
        while (k < text_.size() && xml::is_xml_space(text_[k])) ++k;
        sep = std::string(text_.substr(d.tag_end, k - d.tag_end));
      }
      for (const std::string& c : add_children_) children += sep + c;
    }
    if (d.empty) {
      // A self-closing description that gains children has to be opened and given a closing tag of
      // its own.
      if (children.empty()) out += "/>";
      else out += ">" + children + "</" + std::string(d.name) + ">";
    } else {
      out += ">" + children;
    }
    edits_.push_back({d.tag_begin, d.tag_end, std::move(out)});
  }

  // New content at the end of the container: a description for a text that
  // had none, and whole descriptions brought in from elsewhere.
  void insert_into_container(bool new_description, const std::string& rdf, const std::vector<std::string>& extra) {
    // Without an rdf:RDF the content goes into the root inside a new one. A top-level description
    // implies that a container was found, so wrapping, and with it the rdf argument, matters only
    // when there was no target.
    const bool wrap = !container_.found;
    const Container& c = wrap ? root_ : container_;
    std::string inside;
    if (new_description) {
      inside += "<" + rdf + ":Description " + rdf + ":about=\"\"";
      // When wrapping, the declarations go on the new rdf:RDF instead, whose own name may already
      // need the added prefix.
      if (!wrap) append_added(inside);
      inside += ">";
      for (const std::string& child : add_children_) inside += child;
      inside += "</" + rdf + ":Description>";
    }
    for (const std::string& d : extra) inside += d;
    if (inside.empty()) return;
    if (wrap) {
      std::string head = "<" + rdf + ":RDF";
      append_added(head);
      inside = head + ">" + inside + "</" + rdf + ":RDF>";
    }
    if (c.empty) {
      // Cuts the two characters of "/>" so the container can be reopened around the new content.
      std::string tag(text_.substr(c.tag_begin, c.tag_end - c.tag_begin - 2));
      edits_.push_back({c.tag_begin, c.tag_end, tag + ">" + inside + "</" + std::string(c.name) + ">"});
    } else {
      edits_.push_back({c.end_begin, c.end_begin, std::move(inside)});
    }
  }

  std::string apply_edits() {
    // Elements nest, so two edits are either apart or one lies inside the
    // other (a description nested in a property whose content is replaced);
    // the outer one replaces the inner one's bytes anyway. The text is then
    // rebuilt front to back in one pass.
    std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      // At the same start the longer edit comes first, so an outer replacement is applied and the
      // ones inside it are skipped.
      return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    std::string out;
    size_t grow = 0;
    for (const Edit& e : edits_) grow += e.text.size();
    out.reserve(text_.size() + grow);
    size_t at = 0;
    bool any = false;
    size_t last_end = 0;
    for (const Edit& e : edits_) {
      // Starts inside the edit just applied, so its bytes are already gone. An edit that begins
      // exactly where the last one ended is kept.
      if (any && e.begin < last_end) continue;
      out += text_.substr(at, e.begin - at);
      out += e.text;
      at = e.end;
      last_end = e.end;
      any = true;
    }
    out += text_.substr(at);
    return out;
  }
};

}  // namespace

std::expected<std::string, RdfEditError> edit_description_properties(std::string_view text,
                                                                     const std::vector<PropertySetting>& settings,
                                                                     const RdfEditOptions& opts) {
  Editor editor(text, settings);
  if (auto st = editor.scan(); !st) return std::unexpected(st.error());
  return editor.edit(opts);
}

std::expected<std::vector<std::string>, RdfEditError> standalone_descriptions(std::string_view text) {
  // Static because the editor holds its settings by reference. With no settings, no properties are
  // recorded and the scan just collects descriptions and scopes.
  static const std::vector<PropertySetting> kNone;
  Editor editor(text, kNone, true);
  if (auto st = editor.scan(); !st) return std::unexpected(st.error());
  return editor.standalone();
}

std::expected<std::vector<std::vector<std::optional<std::string>>>, RdfEditError> description_property_values(
    std::string_view text, const std::vector<PropertySetting>& properties) {
  Editor editor(text, properties);
  if (auto st = editor.scan(); !st) return std::unexpected(st.error());
  return editor.values();
}

std::string rdf_edit_error_text(const RdfEditError& e) {
  switch (e.fault) {
    case RdfEditFault::Xml: return xml_error_message(e.detail);
    case RdfEditFault::NoDescription: return std::string(texts::kNkscNoDescription);
    case RdfEditFault::Duplicate:
      return std::string(texts::kNkscDuplicatePrefix) + e.detail + std::string(texts::kNkscDuplicateSuffix);
  }
  // Reached only for a fault value outside the cases above.
  return e.detail;
}

Result<std::string> set_description_properties(std::string_view text, const std::vector<PropertySetting>& settings) {
  auto r = edit_description_properties(text, settings);
  if (!r) return fail(rdf_edit_error_text(r.error()));
  return std::move(*r);
}

// Writes a rating and label as four properties in two vocabularies. A setting without a value
// removes the property, so a missing label clears both Urgency and Label.
Result<std::string> set_rating_label_properties(std::string_view packet, const NkscRatingLabel& rl) {
  static const char* kMicrosoftRatings[] = {"0", "1", "25", "50", "75", "99"};
  std::vector<PropertySetting> settings;
  std::optional<std::string> urgency, label;
  if (rl.label) {
    urgency = std::to_string(rl.label->first);
    label = rl.label->second;
  }
  settings.push_back({std::string(kPhotoshopNs), "Urgency", "photoshop", urgency});
  settings.push_back({std::string(kXmpNs), "Label", "xmp", label});
  std::optional<std::string> rating;
  // Rating 0 leaves this empty, which removes the xmp Rating, while the MicrosoftPhoto one below
  // is written as "0".
  if (rl.rating >= 1) rating = std::to_string(rl.rating);
  settings.push_back({std::string(kXmpNs), "Rating", "xmp", rating});
  // The rating indexes the table: 3 gives "50". Values above 5 are capped to 5 and give "99",
  // which keeps the index inside the six entries.
  settings.push_back({std::string(kMicrosoftPhotoNs), "Rating", "MicrosoftPhoto",
                      std::string(kMicrosoftRatings[std::min<uint8_t>(rl.rating, 5)])});
  return set_description_properties(packet, settings);
}

}  // namespace tarvilo
