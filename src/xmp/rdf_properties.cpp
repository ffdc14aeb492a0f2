#include "xmp/rdf_properties.h"

#include <algorithm>
#include <cstdint>

#include "xmp/texts.h"

namespace tarvilo {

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
    if (c < 0x80) cp = c, n = 1;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 2;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 3;
    else if ((c & 0xF8) == 0xF0) cp = c & 0x07, n = 4;
    else return false;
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
    case xml::EventKind::CData: return std::string(texts::kXmlTextOutsideRoot);
    default: return std::nullopt;
  }
}

namespace {

struct NsDecl {
  std::string prefix;  // "" for a default namespace declaration
  std::string uri;
};

enum class FrameKind { Rdf, Description, Property, Other };

struct Frame {
  FrameKind kind = FrameKind::Other;
  size_t occurrence = 0;  // Property: index into the occurrences
  std::vector<NsDecl> decls;
};

enum class Form { Attribute, Element, EmptyElement };

struct Occurrence {
  size_t setting = 0;
  Form form = Form::Element;
  size_t description = 0;  // Attribute: which description
  size_t attribute = 0;    // Attribute: which of its attributes
  std::string_view name;   // element forms: the name as written
  size_t begin = 0, end = 0;                  // whole element
  size_t content_begin = 0, content_end = 0;  // Element: between the tags
};

struct Description {
  std::string_view name;
  std::vector<xml::Attribute> attributes;
  std::vector<NsDecl> scope;  // declarations in scope, outermost first, its own last
  bool top_level = false;
  bool empty = false;
  size_t tag_begin = 0, tag_end = 0;
  std::vector<bool> drop;
  std::vector<NsDecl> add_decls;
  std::vector<std::string> add_children;
};

struct Edit {
  size_t begin, end;
  std::string text;
};

std::unexpected<RdfEditError> xml_fault(std::string detail) {
  return std::unexpected(RdfEditError{RdfEditFault::Xml, std::move(detail)});
}

// The URI bound to `prefix` by the innermost declaration: the element's own
// first, then the open elements from the innermost out.
std::optional<std::string_view> resolve(std::string_view prefix, const std::vector<NsDecl>& own,
                                        const std::vector<Frame>& stack) {
  if (prefix == "xml") return std::string_view("http://www.w3.org/XML/1998/namespace");
  for (auto it = own.rbegin(); it != own.rend(); ++it)
    if (it->prefix == prefix) return std::string_view(it->uri);
  for (auto f = stack.rbegin(); f != stack.rend(); ++f)
    for (auto it = f->decls.rbegin(); it != f->decls.rend(); ++it)
      if (it->prefix == prefix) return std::string_view(it->uri);
  return std::nullopt;
}

bool is_rdf(std::optional<std::string_view> uri, std::string_view local, std::string_view want) {
  return uri && *uri == kRdfNs && local == want;
}

class Editor {
 public:
  Editor(std::string_view text, const std::vector<PropertySetting>& settings) : text_(text), settings_(settings) {}

  std::expected<std::string, RdfEditError> run() {
    if (auto st = scan(); !st) return std::unexpected(st.error());
    size_t target = descriptions_.size();
    for (size_t k = 0; k < descriptions_.size(); ++k)
      if (descriptions_[k].top_level) {
        target = k;
        break;
      }
    if (target == descriptions_.size())
      return std::unexpected(RdfEditError{RdfEditFault::NoDescription, {}});
    for (size_t s = 0; s < settings_.size(); ++s)
      if (auto st = apply_setting(s, descriptions_[target]); !st) return std::unexpected(st.error());
    for (const Description& d : descriptions_) start_tag_edit(d);
    // Elements nest, so two edits are either apart or one lies inside the
    // other (a description nested in a property whose content is replaced).
    // The outer edit replaces the inner one's bytes anyway; applying both
    // would splice the outer one at offsets the inner one has moved.
    std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    std::vector<const Edit*> apart;
    for (const Edit& e : edits_)
      if (apart.empty() || e.begin >= apart.back()->end) apart.push_back(&e);
    std::string out(text_);
    for (auto it = apart.rbegin(); it != apart.rend(); ++it) {
      const Edit& e = **it;
      out.replace(e.begin, e.end - e.begin, e.text);
    }
    return out;
  }

 private:
  std::string_view text_;
  const std::vector<PropertySetting>& settings_;
  std::vector<Frame> stack_;
  std::vector<Occurrence> occurrences_;
  std::vector<Description> descriptions_;
  std::vector<Edit> edits_;

  std::optional<size_t> setting_for(std::optional<std::string_view> uri, std::string_view local) const {
    if (!uri) return std::nullopt;
    for (size_t s = 0; s < settings_.size(); ++s)
      if (settings_[s].ns == *uri && settings_[s].local == local) return s;
    return std::nullopt;
  }

  std::expected<void, RdfEditError> scan() {
    xml::Scanner scanner(text_);
    bool root_seen = false;
    for (;;) {
      auto ev = scanner.next();
      if (!ev) return xml_fault(ev.error());
      if (!*ev) break;
      const xml::Event& e = **ev;
      if (auto bad = check_root_level(e, stack_.size(), root_seen)) return xml_fault(*bad);
      switch (e.kind) {
        case xml::EventKind::StartTag:
        case xml::EventKind::EmptyTag:
          if (auto st = element(e); !st) return st;
          break;
        case xml::EventKind::EndTag: {
          if (stack_.empty()) return xml_fault(std::string(texts::kXmlUnmatchedEndTag));
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          if (f.kind == FrameKind::Property) {
            occurrences_[f.occurrence].content_end = e.begin;
            occurrences_[f.occurrence].end = e.end;
          }
          break;
        }
        default: break;
      }
    }
    if (!stack_.empty()) return xml_fault(std::string(texts::kXmlMissingEndTag));
    if (!root_seen) return xml_fault(std::string(texts::kXmlNoRoot));
    return {};
  }

  std::expected<void, RdfEditError> element(const xml::Event& e) {
    Frame frame;
    for (const auto& a : e.attributes) {
      if (a.key == "xmlns" || a.key.starts_with("xmlns:")) {
        auto uri = xml::unescape_xml(a.raw_value);
        if (!uri) return xml_fault(uri.error());
        frame.decls.push_back({a.key == "xmlns" ? std::string() : std::string(a.key.substr(6)), std::move(*uri)});
      }
    }
    auto [prefix, local] = xml::split_qname(e.name);
    auto uri = resolve(prefix, frame.decls, stack_);
    // A prefix used without a declaration makes the document's meaning
    // unknowable, and a declaration this edit adds could silently give it
    // one (turning a stray attribute into a second rating): refuse it.
    if (!prefix.empty() && !uri) return xml_fault("undeclared namespace prefix `" + std::string(prefix) + "`");
    for (const auto& a : e.attributes) {
      auto [ap, al] = xml::split_qname(a.key);
      if (!ap.empty() && ap != "xmlns" && !resolve(ap, frame.decls, stack_))
        return xml_fault("undeclared namespace prefix `" + std::string(ap) + "`");
    }
    bool parent_is_description = !stack_.empty() && stack_.back().kind == FrameKind::Description;
    bool parent_is_rdf = !stack_.empty() && stack_.back().kind == FrameKind::Rdf;

    if (is_rdf(uri, local, "Description")) {
      Description d;
      d.name = e.name;
      d.attributes = e.attributes;
      for (const auto& f : stack_) d.scope.insert(d.scope.end(), f.decls.begin(), f.decls.end());
      d.scope.insert(d.scope.end(), frame.decls.begin(), frame.decls.end());
      d.top_level = parent_is_rdf;
      d.empty = e.kind == xml::EventKind::EmptyTag;
      d.tag_begin = e.begin;
      d.tag_end = e.end;
      d.drop.assign(e.attributes.size(), false);
      size_t index = descriptions_.size();
      for (size_t k = 0; k < e.attributes.size(); ++k) {
        const auto& a = e.attributes[k];
        if (a.key == "xmlns" || a.key.starts_with("xmlns:")) continue;
        auto [ap, al] = xml::split_qname(a.key);
        if (ap.empty()) continue;  // unprefixed attributes are in no namespace
        if (auto s = setting_for(resolve(ap, frame.decls, stack_), al)) {
          Occurrence o;
          o.setting = *s;
          o.form = Form::Attribute;
          o.description = index;
          o.attribute = k;
          occurrences_.push_back(o);
        }
      }
      descriptions_.push_back(std::move(d));
      frame.kind = FrameKind::Description;
    } else if (is_rdf(uri, local, "RDF")) {
      frame.kind = FrameKind::Rdf;
    } else if (parent_is_description && setting_for(uri, local)) {
      Occurrence o;
      o.setting = *setting_for(uri, local);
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
      frame.occurrence = occurrences_.size();
      occurrences_.push_back(o);
    }
    if (e.kind == xml::EventKind::StartTag) stack_.push_back(std::move(frame));
    return {};
  }

  std::expected<void, RdfEditError> apply_setting(size_t s, Description& target) {
    const PropertySetting& setting = settings_[s];
    const Occurrence* found = nullptr;
    for (const Occurrence& o : occurrences_) {
      if (o.setting != s) continue;
      if (found) return std::unexpected(RdfEditError{RdfEditFault::Duplicate, setting.local});
      found = &o;
    }
    // An element inside another property's element goes with that element's
    // content; its value is then set on the target like a missing one.
    if (found && found->form != Form::Attribute && inside_other_property(*found)) found = nullptr;
    if (found && found->form != Form::Attribute) {
      const Occurrence& o = *found;
      if (!setting.value) {
        size_t from = o.begin;
        while (from > 0 && xml::is_xml_space(text_[from - 1])) --from;
        edits_.push_back({from, o.end, {}});
      } else if (o.form == Form::Element) {
        edits_.push_back({o.content_begin, o.content_end, escape_xml_text(*setting.value)});
      } else {
        std::string name(o.name);
        edits_.push_back({o.begin, o.end, "<" + name + ">" + escape_xml_text(*setting.value) + "</" + name + ">"});
      }
      return {};
    }
    if (found) descriptions_[found->description].drop[found->attribute] = true;
    if (!setting.value) return {};
    std::string prefix = choose_prefix(target, setting);
    target.add_children.push_back("<" + prefix + ":" + setting.local + ">" + escape_xml_text(*setting.value) + "</" +
                                  prefix + ":" + setting.local + ">");
    return {};
  }

  bool inside_other_property(const Occurrence& o) const {
    for (const Occurrence& other : occurrences_)
      if (other.form != Form::Attribute && &other != &o && other.begin < o.begin && o.end <= other.end) return true;
    return false;
  }

  std::string choose_prefix(Description& target, const PropertySetting& setting) {
    // A prefix already bound to the namespace at the target and not shadowed
    // by a nearer declaration of the same prefix.
    std::vector<std::string_view> nearer;
    for (auto it = target.scope.rbegin(); it != target.scope.rend(); ++it) {
      if (std::find(nearer.begin(), nearer.end(), it->prefix) != nearer.end()) continue;
      nearer.push_back(it->prefix);
      if (!it->prefix.empty() && it->uri == setting.ns) return it->prefix;
    }
    for (const NsDecl& d : target.add_decls)
      if (d.uri == setting.ns) return d.prefix;
    auto taken = [&](const std::string& p) {
      for (const NsDecl& d : target.scope)
        if (d.prefix == p) return true;
      for (const NsDecl& d : target.add_decls)
        if (d.prefix == p) return true;
      return false;
    };
    std::string prefix = setting.prefix;
    for (int n = 1; taken(prefix); ++n) prefix = setting.prefix + std::to_string(n);
    target.add_decls.push_back({prefix, setting.ns});
    return prefix;
  }

  void start_tag_edit(const Description& d) {
    bool dropping = std::find(d.drop.begin(), d.drop.end(), true) != d.drop.end();
    if (!dropping && d.add_decls.empty() && d.add_children.empty()) return;
    std::string out;
    if (dropping) {
      out = "<" + std::string(d.name);
      for (size_t k = 0; k < d.attributes.size(); ++k) {
        if (d.drop[k]) continue;
        const auto& a = d.attributes[k];
        char q = a.raw_value.find('"') != std::string_view::npos ? '\'' : '"';
        out += ' ';
        out += a.key;
        out += '=';
        out += q;
        out += a.raw_value;
        out += q;
      }
    } else {
      size_t closing = d.empty ? 2 : 1;
      out = std::string(text_.substr(d.tag_begin, d.tag_end - d.tag_begin - closing));
    }
    for (const NsDecl& decl : d.add_decls) out += " xmlns:" + decl.prefix + "=\"" + decl.uri + "\"";
    std::string sep;
    if (d.tag_end < text_.size() && text_[d.tag_end] == '\n') {
      size_t k = d.tag_end;
      while (k < text_.size() && xml::is_xml_space(text_[k])) ++k;
      sep = std::string(text_.substr(d.tag_end, k - d.tag_end));
    }
    std::string children;
    for (const std::string& c : d.add_children) children += sep + c;
    if (d.empty) {
      if (d.add_children.empty()) out += "/>";
      else out += ">" + children + "</" + std::string(d.name) + ">";
    } else {
      out += ">" + children;
    }
    edits_.push_back({d.tag_begin, d.tag_end, std::move(out)});
  }
};

}  // namespace

std::expected<std::string, RdfEditError> edit_description_properties(std::string_view text,
                                                                     const std::vector<PropertySetting>& settings) {
  Editor editor(text, settings);
  return editor.run();
}

std::string rdf_edit_error_text(const RdfEditError& e) {
  switch (e.fault) {
    case RdfEditFault::Xml: return xml_error_message(e.detail);
    case RdfEditFault::NoDescription: return std::string(texts::kNkscNoDescription);
    case RdfEditFault::Duplicate:
      return std::string(texts::kNkscDuplicatePrefix) + e.detail + std::string(texts::kNkscDuplicateSuffix);
  }
  return e.detail;
}

Result<std::string> set_description_properties(std::string_view text, const std::vector<PropertySetting>& settings) {
  auto r = edit_description_properties(text, settings);
  if (!r) return fail(rdf_edit_error_text(r.error()));
  return std::move(*r);
}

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
  if (rl.rating >= 1) rating = std::to_string(rl.rating);
  settings.push_back({std::string(kXmpNs), "Rating", "xmp", rating});
  settings.push_back({std::string(kMicrosoftPhotoNs), "Rating", "MicrosoftPhoto",
                      std::string(kMicrosoftRatings[std::min<uint8_t>(rl.rating, 5)])});
  return set_description_properties(packet, settings);
}

}  // namespace tarvilo
