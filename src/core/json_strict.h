// A strict JSON text reader for stored records. Unlike the command layer's
// parser it keeps every object member in document order (repeated keys
// included, so a record reader can refuse them by its own rules) and remembers
// where each value ends, so a record reader's error can say where reading
// stopped. Syntax errors read "<what> at line L column C".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tarvilo {

// 1-based line; column counts the bytes of that line read so far (the column
// of the last byte consumed), as editors show "where reading stopped".
struct JsonPos {
  size_t line = 0;  // 0: unknown (a value that did not come from text)
  size_t column = 0;
  bool known() const { return line != 0; }
};

// " at line L column C", or "" for an unknown position.
std::string position_suffix(JsonPos pos);

struct StrictMember;

struct StrictJson {
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t i = 0;     // Signed: negative integers only
  uint64_t u = 0;    // Unsigned: integers >= 0
  double f = 0;      // Float: numbers with a fraction, an exponent, or beyond 64 bits
  // String: the text. Float read from text: the number exactly as written, so
  // a reader can round it once to its own precision (a float parsed through
  // double would be rounded twice).
  std::string text;
  // Float whose token is plain integer syntax too long for 64 bits: still an
  // integer to a reader that checks ranges (out of range, not a fraction).
  bool integer_syntax = false;
  std::vector<StrictJson> items;
  std::vector<StrictMember> members;
  JsonPos end;  // after the value's last byte

  bool is_integer() const { return kind == Kind::Signed || kind == Kind::Unsigned; }
  bool is_number() const { return is_integer() || kind == Kind::Float; }
  double as_double() const;
};

struct StrictMember {
  std::string key;
  JsonPos key_end;  // after the key's closing quote
  StrictJson value;
};

struct StrictJsonOptions {
  // Refuse an object that repeats a key ("duplicate key `k`"); off keeps
  // every member so the caller decides which repeats matter.
  bool refuse_duplicate_keys = false;
  size_t max_depth = 128;  // nesting bound: outside text must not exhaust the stack
  // A number beyond the double range becomes a signed infinity instead of
  // the "number out of range" error, for readers that clamp what they get.
  bool overflow_to_infinity = false;
};

// Reads exactly one JSON value; anything but white space after it is refused.
// Strings must be valid UTF-8 (escapes included: no lone surrogates).
Result<StrictJson> parse_strict_json(std::string_view text, const StrictJsonOptions& opts = {});

// The same shape from a value the command layer already parsed. Objects there
// hold each key once; their members come out in ascending byte order of the
// key so that which faulty member is reported first does not depend on how
// the sender ordered its keys. Positions are unknown. A value nested deeper
// than max_depth arrays and objects is refused ("recursion limit exceeded"),
// as the text reader refuses it: the copy must not exhaust the stack.
Result<StrictJson> strict_from_json(const Json& j, size_t max_depth = 128);

}  // namespace tarvilo
