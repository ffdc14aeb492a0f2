/*
 * Turns an ONNX file into plain records that can be edited and turns them back into bytes. Parsing
 * goes inward from the model to the graph and then to its nodes, tensors and value descriptions,
 * with a Reader over the bytes of each nested message. Top-level fields other than the graph,
 * unknown node fields and the attributes as read are kept verbatim and written back. Other unknown
 * fields inside the graph, its tensors and its value descriptions are dropped. Writing goes
 * outward: each nested message is built in its own string first, because its length precedes it.
 */
#include "similarity/onnx_graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tarvilo::similarity::onnx {

namespace {

// Numbers are copied between memory and raw bytes without swapping, which is right only when both
// use the same byte order.
static_assert(std::endian::native == std::endian::little, "raw tensor data is little-endian");

// ---- protobuf wire form ----

enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// One decoded field. Both views point into the bytes given to the Reader, so they are valid only
// while those bytes live; whatever is kept longer has to be copied into a string.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t value = 0;      // varint and fixed values
  std::string_view bytes;  // length-delimited values
  std::string_view whole;  // the field with its key, as read
};

// Reads the fields of one message; a malformed message is an error rather
// than a partial read.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  bool failed() const { return failed_; }

  // Returns false both at the end and on malformed input, so callers loop on it and then ask
  // failed() to tell the two apart. The key holds the field number above three bits of wire type:
  // 0x3a is 58, giving field 7 with wire type 2, a length-delimited value.
  bool next(Field& f) {
    if (done()) return false;
    f = Field();
    const size_t start = pos_;
    uint64_t key = 0;
    if (!varint(key)) return false;
    f.number = uint32_t(key >> 3);
    f.wire = uint32_t(key & 7);
    switch (f.wire) {
      case kVarint:
        if (!varint(f.value)) return false;
        break;
      case kFixed64:
        if (!fixed(8, f.value)) return false;
        break;
      case kFixed32:
        if (!fixed(4, f.value)) return false;
        break;
      case kBytes: {
        uint64_t n = 0;
        // Compares the length with the bytes that remain instead of adding it to the position,
        // since a huge length could wrap the sum and pass.
        if (!varint(n) || n > data_.size() - pos_) return fail();
        f.bytes = data_.substr(pos_, size_t(n));
        pos_ += size_t(n);
        break;
      }
      default:
        return fail();
    }
    f.whole = data_.substr(start, pos_ - start);
    return true;
  }

  // Seven bits per byte, lowest group first, with the top bit set while more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. A value takes at most ten bytes; a tenth byte that still asks for
  // more is an error.
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return fail();
      const uint8_t b = uint8_t(data_[pos_++]);
      out |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return fail();
  }

 private:
  bool fixed(size_t n, uint64_t& out) {
    if (data_.size() - pos_ < n) return fail();
    out = 0;
    // Fills the low n bytes and leaves the rest zero, so a 32-bit value sits in the low half,
    // where float_bits takes it.
    std::memcpy(&out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Repeated scalars come packed (one length-delimited field) or one by one.
template <class T, class Convert>
bool read_repeated(const Field& f, std::vector<T>& out, Convert convert) {
  // Appends and never clears, so a list sent one element per field grows over successive calls.
  // The packed branch decodes varints only; packed floats are handled by the callers.
  if (f.wire != kBytes) {
    out.push_back(convert(f.value));
    return true;
  }
  Reader r(f.bytes);
  while (!r.done()) {
    uint64_t v = 0;
    if (!r.varint(v)) return false;
    out.push_back(convert(v));
  }
  return true;
}

float float_bits(uint64_t v) { return std::bit_cast<float>(uint32_t(v)); }

// The reverse of Reader::varint: 300 is written as 0xAC 0x02, and 0 still takes one byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
void put_key(std::string& out, uint32_t number, uint32_t wire) { put_varint(out, (uint64_t(number) << 3) | wire); }
void put_int(std::string& out, uint32_t number, int64_t v) {
  put_key(out, number, kVarint);
  // A negative number is written as its unsigned 64-bit pattern and takes ten bytes, which is how
  // protobuf encodes negative int64 values.
  put_varint(out, uint64_t(v));
}
void put_bytes(std::string& out, uint32_t number, std::string_view bytes) {
  put_key(out, number, kBytes);
  put_varint(out, bytes.size());
  out.append(bytes);
}
void put_float(std::string& out, uint32_t number, float v) {
  put_key(out, number, kFixed32);
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  out.append(reinterpret_cast<const char*>(&bits), 4);
}

// ---- messages ----

template <class T>
Status append_parsed(Result<T> parsed, std::vector<T>& into) {
  if (!parsed) return fail(parsed.error());
  into.push_back(std::move(*parsed));
  return ok();
}

template <class T>
void append_raw(std::string& raw, T v) {
  raw.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Gathers the values into raw from whichever field carries them, so the rest of the code deals
// with a single layout. Data kept outside the file is refused, because only its location would be
// here.
Result<Tensor> parse_tensor(std::string_view bytes) {
  Tensor t;
  Reader r(bytes);
  Field f;
  bool external = false;
  while (r.next(f)) {
    bool good = true;
    switch (f.number) {
      case 1: good = read_repeated(f, t.dims, [](uint64_t v) { return int64_t(v); }); break;
      case 2: t.type = int32_t(f.value); break;
      case 4:  // float_data, packed fixed32 or one by one
        if (f.wire == kBytes) {
          t.raw.append(f.bytes);
        } else {
          append_raw(t.raw, float_bits(f.value));
        }
        break;
      case 5: {  // int32_data holds every type of 32 bits or fewer
        std::vector<int64_t> v;
        good = read_repeated(f, v, [](uint64_t x) { return int64_t(x); });
        for (int64_t x : v) {
          // Narrows each value to the tensor's element width, so the type field must have been
          // read before this one. For int8, -1 is stored as the byte 0xFF, the same bits as the
          // signed value.
          if (t.type == kInt32) append_raw(t.raw, int32_t(x));
          else if (element_size(t.type) == 1) append_raw(t.raw, uint8_t(x));
          else good = false;
        }
        break;
      }
      case 7: {
        std::vector<int64_t> v;
        good = read_repeated(f, v, [](uint64_t x) { return int64_t(x); });
        for (int64_t x : v) append_raw(t.raw, x);
        break;
      }
      case 8: t.name = std::string(f.bytes); break;
      case 9: t.raw.append(f.bytes); break;
      case 10:
        if (f.wire == kBytes) t.raw.append(f.bytes);
        else append_raw(t.raw, std::bit_cast<double>(f.value));
        break;
      // Field 13 lists the location of external data and field 14 names the storage place, where 1
      // means external; either one marks the tensor as unusable here.
      case 13: external = true; break;
      case 14: external = external || f.value == 1; break;
      default: break;
    }
    if (!good) return fail("ONNX tensor with unreadable data");
  }
  if (r.failed()) return fail("malformed ONNX tensor");
  if (external) return fail("ONNX tensor with external data");
  const size_t size = element_size(t.type);
  // Ties the data to the shape, which tensor_values relies on when it reads without further
  // checks: a float tensor of 2 by 3 must have 24 bytes, a scalar without dimensions 4. A type of
  // unknown width skips the check and its bytes are carried along.
  if (size && t.raw.size() != element_count(t.dims) * size) return fail("ONNX tensor of the wrong size: " + t.name);
  return t;
}

// The data is written as raw_data even when it arrived in a typed field; both forms mean the same
// to an ONNX reader.
void write_tensor(std::string& out, const Tensor& t) {
  for (int64_t d : t.dims) put_int(out, 1, d);
  put_int(out, 2, t.type);
  put_bytes(out, 8, t.name);
  put_bytes(out, 9, t.raw);
}

Result<Attribute> parse_attribute(std::string_view bytes) {
  Attribute a;
  // Keeps the whole message besides the decoded values, so attributes with parts not decoded here,
  // such as subgraphs, survive a rewrite.
  a.raw = std::string(bytes);
  Reader r(bytes);
  Field f;
  while (r.next(f)) {
    bool good = true;
    switch (f.number) {
      case 1: a.name = std::string(f.bytes); break;
      case 2: a.f = float_bits(f.value); break;
      case 3: a.i = int64_t(f.value); break;
      case 4: a.s = std::string(f.bytes); break;
      case 5: {
        auto t = parse_tensor(f.bytes);
        if (!t) return fail(t.error());
        a.t = std::move(*t);
        break;
      }
      case 7:
        if (f.wire == kBytes) {
          // Packed floats are four bytes each without separators, so they are cut at fixed steps
          // and not read as varints.
          for (size_t k = 0; k + 4 <= f.bytes.size(); k += 4) {
            uint32_t bits = 0;
            std::memcpy(&bits, f.bytes.data() + k, 4);
            a.floats.push_back(std::bit_cast<float>(bits));
          }
        } else {
          a.floats.push_back(float_bits(f.value));
        }
        break;
      case 8: good = read_repeated(f, a.ints, [](uint64_t v) { return int64_t(v); }); break;
      case 20: a.type = int32_t(f.value); break;
      default: break;
    }
    if (!good) return fail("malformed ONNX attribute");
  }
  if (r.failed()) return fail("malformed ONNX attribute");
  return a;
}

void write_attribute(std::string& out, const Attribute& a) {
  // An attribute that was read is written back from raw, so editing its decoded fields has no
  // effect on the output. To change one, replace it with an attribute made by the functions below,
  // which leave raw empty.
  if (!a.raw.empty()) {
    out.append(a.raw);
    return;
  }
  put_bytes(out, 1, a.name);
  // Covers the types made in this code: 1 float, 2 int, 3 string and 7 a list of ints. Another
  // type without raw bytes would be written with its name and type but no value.
  switch (a.type) {
    case 1: put_float(out, 2, a.f); break;
    case 2: put_int(out, 3, a.i); break;
    case 3: put_bytes(out, 4, a.s); break;
    case 7:
      for (int64_t v : a.ints) put_int(out, 8, v);
      break;
    default: break;
  }
  put_int(out, 20, a.type);
}

Result<Node> parse_node(std::string_view bytes) {
  Node n;
  Reader r(bytes);
  Field f;
  while (r.next(f)) {
    switch (f.number) {
      case 1: n.inputs.emplace_back(f.bytes); break;
      case 2: n.outputs.emplace_back(f.bytes); break;
      case 3: n.name = std::string(f.bytes); break;
      case 4: n.op = std::string(f.bytes); break;
      case 5: TRY_STATUS(append_parsed(parse_attribute(f.bytes), n.attributes)); break;
      case 7: n.domain = std::string(f.bytes); break;
      // Fields not decoded here are kept with their keys and written after the known ones;
      // protobuf does not depend on the order of different fields.
      default: n.extra.append(f.whole); break;
    }
  }
  if (r.failed()) return fail("malformed ONNX node");
  return n;
}

void write_node(std::string& out, const Node& n) {
  for (const auto& s : n.inputs) put_bytes(out, 1, s);
  for (const auto& s : n.outputs) put_bytes(out, 2, s);
  if (!n.name.empty()) put_bytes(out, 3, n.name);
  put_bytes(out, 4, n.op);
  for (const auto& a : n.attributes) {
    std::string body;
    write_attribute(body, a);
    put_bytes(out, 5, body);
  }
  if (!n.domain.empty()) put_bytes(out, 7, n.domain);
  out.append(n.extra);
}

// ValueInfoProto -> TypeProto.tensor_type -> elem_type, shape.dim[].
Result<ValueInfo> parse_value_info(std::string_view bytes) {
  ValueInfo v;
  Reader r(bytes);
  Field f;
  while (r.next(f)) {
    if (f.number == 1) v.name = std::string(f.bytes);
    if (f.number != 2) continue;
    Reader type(f.bytes);
    Field tf;
    while (type.next(tf)) {
      if (tf.number != 1) continue;
      Reader tensor(tf.bytes);
      Field ef;
      while (tensor.next(ef)) {
        if (ef.number == 1) v.type = int32_t(ef.value);
        if (ef.number != 2) continue;
        Reader shape(ef.bytes);
        Field df;
        while (shape.next(df)) {
          if (df.number != 1) continue;
          // Stays -1 when the dimension has a symbolic name or nothing at all, so a shape of
          // batch, 3, 224, 224 is read as -1, 3, 224, 224.
          int64_t dim = -1;
          Reader d(df.bytes);
          Field vf;
          while (d.next(vf))
            if (vf.number == 1) dim = int64_t(vf.value);
          v.dims.push_back(dim);
        }
      }
    }
  }
  if (r.failed()) return fail("malformed ONNX value description");
  return v;
}

void write_value_info(std::string& out, const ValueInfo& v) {
  std::string shape;
  for (int64_t d : v.dims) {
    std::string dim;
    // An unknown dimension becomes an empty message: the number of dimensions is kept, but a
    // symbolic name is not.
    if (d >= 0) put_int(dim, 1, d);
    put_bytes(shape, 1, dim);
  }
  std::string tensor;
  put_int(tensor, 1, v.type);
  put_bytes(tensor, 2, shape);
  std::string type;
  put_bytes(type, 1, tensor);
  put_bytes(out, 1, v.name);
  put_bytes(out, 2, type);
}

Status parse_graph(std::string_view bytes, Model& m) {
  Reader r(bytes);
  Field f;
  while (r.next(f)) {
    switch (f.number) {
      case 1: TRY_STATUS(append_parsed(parse_node(f.bytes), m.nodes)); break;
      case 2: m.graph_name = std::string(f.bytes); break;
      case 5: TRY_STATUS(append_parsed(parse_tensor(f.bytes), m.initializers)); break;
      case 11: TRY_STATUS(append_parsed(parse_value_info(f.bytes), m.inputs)); break;
      case 12: TRY_STATUS(append_parsed(parse_value_info(f.bytes), m.outputs)); break;
      // The model record has no place for sparse initialisers, so they are refused; skipping them
      // would leave nodes without their inputs.
      case 15: return fail("ONNX graph with sparse initialisers");
      default: break;
    }
  }
  if (r.failed()) return fail("malformed ONNX graph");
  return ok();
}

int64_t default_opset(std::string_view bytes) {
  Reader r(bytes);
  Field f;
  std::string domain;
  int64_t version = 0;
  while (r.next(f)) {
    if (f.number == 1) domain = std::string(f.bytes);
    if (f.number == 2) version = int64_t(f.value);
  }
  // Gives 0 for the operator sets of other domains, which the maximum taken in parse_model then
  // ignores: imports of 17 for the default domain and 3 for another give 17.
  return domain.empty() || domain == "ai.onnx" ? version : 0;
}

}  // namespace

size_t element_count(const std::vector<int64_t>& dims) {
  // The product starts at 1, so a scalar without dimensions has one element. A negative, unknown
  // dimension counts as 0 and makes the whole count 0.
  size_t n = 1;
  for (int64_t d : dims) n *= size_t(std::max<int64_t>(d, 0));
  return n;
}

size_t element_size(int32_t type) {
  switch (type) {
    case kFloat:
    case kInt32: return 4;
    case kInt64:
    case kDouble: return 8;
    case kUint8:
    case kInt8:
    case kBool: return 1;
    default: return 0;
  }
}

// Needs raw to hold at least the elements the dimensions promise, which parse_tensor has checked
// for the types read here. Values are copied out with memcpy because the string's bytes need not
// be aligned for wider types.
std::vector<double> tensor_values(const Tensor& t) {
  const size_t n = element_count(t.dims);
  std::vector<double> v(n);
  const char* p = t.raw.data();
  for (size_t k = 0; k < n; ++k) {
    switch (t.type) {
      case kFloat: { float x; std::memcpy(&x, p + k * 4, 4); v[k] = x; break; }
      case kInt32: { int32_t x; std::memcpy(&x, p + k * 4, 4); v[k] = x; break; }
      case kInt64: { int64_t x; std::memcpy(&x, p + k * 8, 8); v[k] = double(x); break; }
      case kDouble: { double x; std::memcpy(&x, p + k * 8, 8); v[k] = x; break; }
      case kInt8: v[k] = int8_t(p[k]); break;
      case kUint8:
      case kBool: v[k] = uint8_t(p[k]); break;
      // An unsupported type gives an empty list, so callers should compare the length with the
      // element count before indexing.
      default: return {};
    }
  }
  return v;
}

// The dimensions and the number of values are not compared here; the caller has to pass as many
// values as the shape holds.
Tensor make_tensor(std::string name, int32_t type, std::vector<int64_t> dims, const std::vector<double>& values) {
  Tensor t{std::move(name), type, std::move(dims), {}};
  t.raw.reserve(values.size() * element_size(type));
  for (double value : values) {
    // Integer values are held to the type's range (a conversion from a double
    // beyond it is undefined); NaN becomes 0.
    const double x = type == kFloat || type == kDouble ? value
                     : std::isnan(value)                ? 0.0
                     : type == kInt64                   ? std::clamp(value, -9.2e18, 9.2e18)
                                                        : std::clamp(value, -2147483648.0, 2147483647.0);
    // The limits above act before the cast: 3e9 for an int32 tensor is stored as 2147483647, and
    // the int64 limit of 9.2e18 lies just below 2^63.
    switch (type) {
      case kFloat: append_raw(t.raw, float(x)); break;
      case kInt32: append_raw(t.raw, int32_t(x)); break;
      case kInt64: append_raw(t.raw, int64_t(x)); break;
      case kDouble: append_raw(t.raw, x); break;
      case kInt8: append_raw(t.raw, int8_t(int64_t(x))); break;
      // For bool the test is made on the double before any truncation, so 0.5 becomes 1, whereas a
      // uint8 tensor would store 0.
      default: append_raw(t.raw, uint8_t(type == kBool ? int64_t(x != 0) : int64_t(x))); break;
    }
  }
  return t;
}

// Returns the first attribute with this name, as a pointer into the node's own vector; adding or
// removing attributes can invalidate it.
const Attribute* Node::attribute(std::string_view key) const {
  for (const auto& a : attributes)
    if (a.name == key) return &a;
  return nullptr;
}
int64_t Node::int_attribute(std::string_view key, int64_t fallback) const {
  const Attribute* a = attribute(key);
  // The fallback stands for a missing attribute only. One that is present with another type gives
  // its unset integer, 0.
  return a ? a->i : fallback;
}
float Node::float_attribute(std::string_view key, float fallback) const {
  const Attribute* a = attribute(key);
  return a ? a->f : fallback;
}
std::string Node::string_attribute(std::string_view key, std::string_view fallback) const {
  const Attribute* a = attribute(key);
  return a ? a->s : std::string(fallback);
}
std::optional<std::vector<int64_t>> Node::ints_attribute(std::string_view key) const {
  const Attribute* a = attribute(key);
  // Keeps a missing attribute apart from one whose list is empty, which ONNX operators can treat
  // differently.
  if (!a) return std::nullopt;
  return a->ints;
}

Attribute int_attribute(std::string name, int64_t value) {
  Attribute a;
  a.name = std::move(name);
  // The type number must match the member that is set, because write_attribute uses it to choose
  // what to write. The same holds for the three functions that follow.
  a.type = 2;
  a.i = value;
  return a;
}
Attribute float_attribute(std::string name, float value) {
  Attribute a;
  a.name = std::move(name);
  a.type = 1;
  a.f = value;
  return a;
}
Attribute string_attribute(std::string name, std::string value) {
  Attribute a;
  a.name = std::move(name);
  a.type = 3;
  a.s = std::move(value);
  return a;
}
Attribute ints_attribute(std::string name, std::vector<int64_t> values) {
  Attribute a;
  a.name = std::move(name);
  a.type = 7;
  a.ints = std::move(values);
  return a;
}

Result<Model> parse_model(std::string_view bytes) {
  Model m;
  Reader r(bytes);
  Field f;
  bool graph = false;
  while (r.next(f)) {
    if (f.number == 7 && f.wire == kBytes) {
      TRY_STATUS(parse_graph(f.bytes, m));
      graph = true;
      continue;
    }
    // The opset is read for information and the field still goes into head below. Changing the
    // model's opset therefore does not alter the version that is written.
    if (f.number == 8 && f.wire == kBytes) m.opset = std::max(m.opset, default_opset(f.bytes));
    m.head.append(f.whole);
  }
  // Fields can be well formed without making a model, so a graph is required too; this also
  // rejects empty input.
  if (r.failed() || !graph) return fail("not an ONNX model");
  return m;
}

std::string serialize_model(const Model& m) {
  std::string g;
  // Nodes are written in the order of the vector. ONNX requires a node to come after those that
  // produce its inputs, so code that inserts nodes must keep that order.
  for (const auto& n : m.nodes) {
    std::string body;
    write_node(body, n);
    put_bytes(g, 1, body);
  }
  put_bytes(g, 2, m.graph_name);
  for (const auto& t : m.initializers) {
    std::string body;
    write_tensor(body, t);
    put_bytes(g, 5, body);
  }
  for (const auto* list : {&m.inputs, &m.outputs}) {
    for (const auto& v : *list) {
      std::string body;
      write_value_info(body, v);
      // One loop serves both lists; the address of the list decides between field 11 for inputs
      // and 12 for outputs.
      put_bytes(g, list == &m.inputs ? 11 : 12, body);
    }
  }
  std::string out = m.head;
  // The graph follows the kept fields wherever it stood in the file that was read, which protobuf
  // allows.
  put_bytes(out, 7, g);
  return out;
}

}  // namespace tarvilo::similarity::onnx
