// A pull scanner for XML with the byte range of every event, for editing XMP
// and NX Studio documents by splicing text into the bytes as read: nothing
// outside the edited ranges is ever re-serialised.
//
// It reads markup only: a document type declaration is passed over as one
// event and never interpreted, and entity references other than the five
// predefined ones and character references are refused by unescape_xml,
// never expanded (no DTD-defined entities, so no entity bombs and no external
// fetches).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvilo::xml {

enum class EventKind {
  StartTag,   // <a ...>
  EmptyTag,   // <a .../>
  EndTag,     // </a>
  Text,       // character data between markup, still escaped
  CData,      // <![CDATA[...]]>
  Comment,    // <!--...-->
  Pi,         // <?target ...?>, the XML declaration included
  DocType,    // <!DOCTYPE ...>, internal subset included, uninterpreted
};

struct Attribute {
  std::string_view key;        // as written, e.g. "xmlns:xmp" or "rdf:about"
  std::string_view raw_value;  // between the quotes, still escaped
  char quote = '"';
};

struct Event {
  EventKind kind = EventKind::Text;
  size_t begin = 0;  // byte offset of the first byte of the event
  size_t end = 0;    // byte offset after its last byte
  std::string_view name;                // tags: the qualified name as written
  std::string_view content;             // text, CDATA, comment or PI body
  std::vector<Attribute> attributes;    // start and empty tags
};

// Scans a document event by event. End tags must close the innermost open
// element by name; an end tag with nothing open is reported as an event so
// the caller can name that fault in its own words.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  // The next event, nullopt at the end of the text, or the reader's error.
  Result<std::optional<Event>> next();
  size_t open_elements() const { return open_.size(); }

 private:
  Result<Event> tag(size_t start);
  Result<Event> markup_decl(size_t start);
  std::string error(std::string_view what, size_t at) const;
  std::string_view s_;
  size_t i_ = 0;
  std::vector<std::string_view> open_;
};

// Replaces the five predefined entities and character references.
Result<std::string> unescape_xml(std::string_view raw);

// "prefix:local" split at the first colon; no colon: empty prefix.
std::pair<std::string_view, std::string_view> split_qname(std::string_view qname);

bool is_xml_space(char c);

}  // namespace tarvilo::xml
