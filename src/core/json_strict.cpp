/*
 * Turns JSON text, or a Json value already in memory, into a StrictJson tree. The text parser
 * makes one forward pass by recursive descent: document() calls value(), which picks a method by
 * the first byte, and array() and object() call value() again for their contents. They share the
 * cursor i_, left just past the consumed bytes on success, and the first error ends the parse with
 * its position. The in-memory route walks the value recursively, sorts object members by key and
 * has no positions to report.
 */
#include "core/json_strict.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "core/utf8.h"

namespace tarvilo {

std::string position_suffix(JsonPos pos) {
  if (!pos.known()) return {};
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// Integers beyond 2^53 in magnitude may be rounded, as a double has 53 bits of precision. Kinds
// that are not numbers give 0, so a caller must look at kind to tell them from a real zero.
double StrictJson::as_double() const {
  switch (kind) {
    case Kind::Signed: return static_cast<double>(i);
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Float: return f;
    default: return 0;
  }
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, const StrictJsonOptions& opts) : s_(text), opts_(opts) {}

  Result<StrictJson> document() {
    StrictJson root;
    skip_ws();
    if (auto st = value(root, 0); !st) return fail(st.error());
    skip_ws();
    // A document is exactly one value: in "1 2" the second number is refused here, at column 3.
    if (i_ < s_.size()) return fail(error_at_next("trailing characters"));
    return root;
  }

 private:
  std::string_view s_;
  StrictJsonOptions opts_;
  size_t i_ = 0;
  size_t line_ = 1;
  // Offset where the current line begins. Only skip_ws() moves it, which is enough because strings
  // refuse raw newlines and no other token can contain one. Columns are differences from this
  // offset, so they count bytes, not characters.
  size_t line_start_ = 0;

  // Position after the last consumed byte.
  JsonPos here() const { return {line_, i_ - line_start_}; }
  // For errors where the input ran out or the faulty piece is already consumed.
  std::string error_here(std::string_view what) const { return std::string(what) + position_suffix(here()); }
  // An error about the byte not yet consumed: its own column.
  std::string error_at_next(std::string_view what) const {
    JsonPos p = here();
    // In "[1 2]" three bytes are consumed when the 2 is refused, so the error names column 4. At
    // the end of the text there is no next byte and the column stays.
    if (i_ < s_.size()) ++p.column;
    return std::string(what) + position_suffix(p);
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // The caller must have skipped leading white space. depth is the number of arrays and objects
  // around this value; containers are handed one more, to count themselves.
  Status value(StrictJson& out, size_t depth) {
    if (i_ >= s_.size()) return fail(error_here("EOF while parsing a value"));
    char c = s_[i_];
    switch (c) {
      case 'n': return literal("null", out, StrictJson::Kind::Null, false);
      case 't': return literal("true", out, StrictJson::Kind::Bool, true);
      case 'f': return literal("false", out, StrictJson::Kind::Bool, false);
      case '"':
        out.kind = StrictJson::Kind::String;
        if (auto st = string(out.text); !st) return st;
        out.end = here();
        return ok();
      case '[': return array(out, depth + 1);
      case '{': return object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail(error_at_next("expected value"));
    }
  }

  // Compares byte by byte so that the error points at the first mismatch: "nulx" fails at column
  // 4. What follows the word is left to the caller, so "nullx" passes here and fails on the x
  // afterwards.
  Status literal(std::string_view word, StrictJson& out, StrictJson::Kind kind, bool b) {
    for (char w : word) {
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing a value"));
      if (s_[i_] != w) return fail(error_at_next("expected ident"));
      ++i_;
    }
    out.kind = kind;
    out.boolean = b;
    out.end = here();
    return ok();
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the token against the JSON grammar before converting it, because from_chars alone would
  // accept forms JSON does not have, such as "01" or "1.". value() calls this only on '-' or a
  // digit, so the first access is in range.
  Status number(StrictJson& out) {
    size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) return fail(error_here("EOF while parsing a value"));
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && digit(s_[i_])) return fail(error_at_next("invalid number"));
    } else if (digit(s_[i_])) {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    } else {
      return fail(error_at_next("invalid number"));
    }
    bool is_float = false;
    // from_chars gives the same error code for overflow and underflow; the sign of the exponent
    // decides between them below.
    bool negative_exponent = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing a value"));
      if (!digit(s_[i_])) return fail(error_at_next("invalid number"));
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
        negative_exponent = s_[i_] == '-';
        ++i_;
      }
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing a value"));
      if (!digit(s_[i_])) return fail(error_at_next("invalid number"));
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    std::string_view tok = s_.substr(start, i_ - start);
    out.end = here();
    if (!is_float) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
          // Signed is kept for values below zero, so an integer has one representation;
          // strict_from_json() follows the same rule.
          if (v == 0) {  // "-0" is the integer zero
            out.kind = StrictJson::Kind::Unsigned;
            out.u = 0;
          } else {
            out.kind = StrictJson::Kind::Signed;
            out.i = v;
          }
          return ok();
        }
      } else {
        // 18446744073709551615 still fits here; one more does not, and the token falls through to
        // the double conversion.
        uint64_t v = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
          out.kind = StrictJson::Kind::Unsigned;
          out.u = v;
          return ok();
        }
      }
      // Integers beyond 64 bits are read as floating point numbers.
    }
    double d = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to represent is zero. Too large is refused rather than
      // silently turned into an infinity, unless the caller asked for one.
      if (negative_exponent) {
        // "1e-400" ends here as 0, and "-1e-400" keeps its sign as -0.0.
        d = negative ? -0.0 : 0.0;
      } else if (opts_.overflow_to_infinity) {
        d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      } else {
        return fail(error_here("number out of range"));
      }
    } else if (r.ec != std::errc()) {
      return fail(error_here("invalid number"));
    }
    out.kind = StrictJson::Kind::Float;
    out.f = d;
    // The token is kept beside the double because the conversion can lose digits:
    // 18446744073709551617 becomes 18446744073709551616. integer_syntax tells such a number from
    // one written with a fraction or exponent.
    out.text.assign(tok);
    out.integer_syntax = !is_float;
    return ok();
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits of either case. On a bad digit the cursor stays on it, so the error
  // gives its column. Surrogates are returned as they are; the caller has to pair them.
  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing a string"));
      int h = hex_value(s_[i_]);
      if (h < 0) return fail(error_at_next("invalid escape"));
      ++i_;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return v;
  }

  // At the opening quote; leaves i_ after the closing quote.
  Status string(std::string& out) {
    ++i_;
    out.clear();
    for (;;) {
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing a string"));
      auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return ok();
      }
      if (c < 0x20) return fail(error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return fail(error_here("EOF while parsing a string"));
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return fail(cp.error());
            uint32_t v = *cp;
            // A unit from DC00 to DFFF is valid only as the second half of a pair, which is read
            // further down.
            if (v >= 0xDC00 && v <= 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
            if (v >= 0xD800 && v <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= s_.size()) return fail(error_here("EOF while parsing a string"));
                return fail(error_here("unexpected end of hex escape"));
              }
              i_ += 2;
              auto lo = hex4();
              if (!lo) return fail(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
              v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
            }
            utf8::append_code_point(out, v);
            break;
          }
          default:
            // The bad character was consumed by the read above; stepping back makes the error name
            // its column.
            --i_;
            return fail(error_at_next("invalid escape"));
        }
        continue;
      }
      if (c < 0x80) {
        // Plain ASCII runs are copied in one piece.
        size_t run = i_ + 1;
        while (run < s_.size()) {
          auto r = static_cast<uint8_t>(s_[run]);
          if (r == '"' || r == '\\' || r < 0x20 || r >= 0x80) break;
          ++run;
        }
        out.append(s_.substr(i_, run - i_));
        i_ = run;
        continue;
      }
      // Length 0 is refused as malformed. Otherwise the whole sequence is copied unchanged, which
      // puts the cursor on the start of the next one.
      size_t n = utf8::sequence_length(s_, i_);
      if (n == 0) return fail(error_at_next("invalid unicode code point"));
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  Status array(StrictJson& out, size_t depth) {
    // Checked before going deeper, which bounds the recursion: with max_depth 2, [[1]] parses and
    // [[[1]]] fails at its third bracket.
    if (depth > opts_.max_depth) return fail(error_at_next("recursion limit exceeded"));
    ++i_;
    out.kind = StrictJson::Kind::Array;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out.end = here();
      return ok();
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing a list"));
      // The empty array was handled above, so a bracket here can only follow a comma.
      if (s_[i_] == ']') return fail(error_at_next("trailing comma"));
      // The element is parsed in place. The reference from back() stays valid because the nested
      // call adds only to the element's own lists, not to out.items.
      out.items.emplace_back();
      if (auto st = value(out.items.back(), depth); !st) return st;
      skip_ws();
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing a list"));
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        out.end = here();
        return ok();
      }
      return fail(error_at_next("expected `,` or `]`"));
    }
  }

  // Members keep the order of the text. Where duplicate keys are allowed, each occurrence stays a
  // member of its own, and choosing between them is up to the reader of the tree.
  Status object(StrictJson& out, size_t depth) {
    if (depth > opts_.max_depth) return fail(error_at_next("recursion limit exceeded"));
    ++i_;
    out.kind = StrictJson::Kind::Object;
    std::set<std::string_view> seen;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out.end = here();
      return ok();
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing an object"));
      if (s_[i_] == '}') return fail(error_at_next("trailing comma"));
      if (s_[i_] != '"') return fail(error_at_next("key must be a string"));
      StrictMember m;
      if (auto st = string(m.key); !st) return st;
      // Taken before white space and the colon are skipped, so it marks the key's closing quote.
      m.key_end = here();
      if (opts_.refuse_duplicate_keys) {
        for (const auto& prev : out.members)
          if (prev.key == m.key) return fail(error_here("duplicate key `" + m.key + "`"));
      }
      skip_ws();
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing an object"));
      if (s_[i_] != ':') return fail(error_at_next("expected `:`"));
      ++i_;
      skip_ws();
      if (auto st = value(m.value, depth); !st) return st;
      out.members.push_back(std::move(m));
      skip_ws();
      if (i_ >= s_.size()) return fail(error_here("EOF while parsing an object"));
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        out.end = here();
        return ok();
      }
      return fail(error_at_next("expected `,` or `}`"));
    }
  }
};

}  // namespace

// The parser only views the text, but the tree copies its strings, so text need not outlive this
// call.
Result<StrictJson> parse_strict_json(std::string_view text, const StrictJsonOptions& opts) {
  Parser p(text, opts);
  return p.document();
}

namespace {

// depth counts the containers around j, starting at 0, and a container is refused once it reaches
// max_depth. That allows as many levels as the text parser does: with 2, two nested arrays pass
// and a third fails.
Status copy_value(const Json& j, StrictJson& out, size_t depth, size_t max_depth) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out.kind = StrictJson::Kind::Null; break;
    case Json::value_t::boolean:
      out.kind = StrictJson::Kind::Bool;
      out.boolean = j.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      out.kind = StrictJson::Kind::Unsigned;
      out.u = j.get<uint64_t>();
      break;
    case Json::value_t::number_integer: {
      // A 5 stored as a signed number becomes Unsigned, just as the text "5" would.
      int64_t v = j.get<int64_t>();
      if (v >= 0) {
        out.kind = StrictJson::Kind::Unsigned;
        out.u = static_cast<uint64_t>(v);
      } else {
        out.kind = StrictJson::Kind::Signed;
        out.i = v;
      }
      break;
    }
    case Json::value_t::number_float:
      out.kind = StrictJson::Kind::Float;
      // Only the value is set: there is no source token to put in text, as number() does.
      out.f = j.get<double>();
      break;
    case Json::value_t::string:
      out.kind = StrictJson::Kind::String;
      out.text = j.get<std::string>();
      break;
    // JSON has no binary type, so the bytes are dropped and an empty array stands in for them.
    case Json::value_t::binary: out.kind = StrictJson::Kind::Array; break;
    case Json::value_t::array:
      if (depth >= max_depth) return fail("recursion limit exceeded");
      out.kind = StrictJson::Kind::Array;
      out.items.resize(j.size());
      for (size_t k = 0; k < j.size(); ++k)
        if (auto st = copy_value(j[k], out.items[k], depth + 1, max_depth); !st) return st;
      break;
    case Json::value_t::object: {
      if (depth >= max_depth) return fail("recursion limit exceeded");
      out.kind = StrictJson::Kind::Object;
      out.members.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        out.members.push_back({it.key(), {}, {}});
        if (auto st = copy_value(it.value(), out.members.back().value, depth + 1, max_depth); !st) return st;
      }
      // Json keeps insertion order, so sorting makes the result independent of how the object was
      // built. Keys compare byte by byte, which puts "B" before "a". Nested objects were already
      // sorted by their own calls.
      std::stable_sort(out.members.begin(), out.members.end(),
                       [](const StrictMember& a, const StrictMember& b) { return a.key < b.key; });
      break;
    }
  }
  return ok();
}

}  // namespace

// Errors carry no line or column, as there is no text behind the value. On failure the partly
// filled tree is discarded.
Result<StrictJson> strict_from_json(const Json& j, size_t max_depth) {
  StrictJson out;
  if (auto st = copy_value(j, out, 0, max_depth); !st) return fail(st.error());
  return out;
}

}  // namespace tarvilo
