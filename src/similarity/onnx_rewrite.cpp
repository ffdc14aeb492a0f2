/*
 * Specialises an ONNX model to one fixed input of 1 x 3 x height x width and serialises the
 * result. Nodes are visited once, in stored order: what can be computed from known values and
 * shapes becomes a constant, and the rest is kept, with its output shape recorded where it can be
 * derived. Emission then walks back from output 0, drops what that output does not need, and
 * rewrites layer normalisation, per-channel arithmetic and scaled matrix products. Both phases
 * share the tables of constants and shapes, so producers must come before their consumers in the
 * node list. Refusals are returned as failed results, and exceptions raised by malformed graphs
 * become one at the entry point.
 */
#include "similarity/onnx_rewrite.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>

#include "similarity/onnx_graph.h"

namespace tarvilo::similarity {

namespace {

using namespace onnx;
using Dims = std::vector<int64_t>;

// A value known while the model is prepared.
struct Const {
  // Decides how results are rounded, see stored(); the values themselves are doubles whatever the
  // type.
  int32_t type = kFloat;
  // Empty dims mean a scalar, which still holds one value.
  Dims dims;
  // Row-major order. A double holds integers exactly only up to 2^53, which is ample for sizes and
  // positions.
  std::vector<double> v;
};

// Folded values are positions, shapes and small tables; a graph asking for
// more is refused rather than allowed to exhaust memory.
constexpr size_t kMaxFoldedValues = size_t(1) << 26;

// Multiplies the sizes up against the limit. A scalar counts as one value and a zero size makes
// the count 0; with the limit at 2^26, 8192 x 8192 just passes and 8192 x 8193 does not.
bool foldable_size(const Dims& dims) {
  size_t n = 1;
  for (int64_t d : dims) {
    // Dividing the limit, instead of multiplying first, keeps n from overflowing; the d > 0 test
    // keeps a zero size out of the division.
    if (d < 0 || (d > 0 && n > kMaxFoldedValues / size_t(d))) return false;
    n *= size_t(d);
  }
  return n <= kMaxFoldedValues;
}

// Every type code other than these two counts as integer, bool included.
bool is_integer(int32_t type) { return type != kFloat && type != kDouble; }

// Keeps float results at single precision, as the engine would compute them.
double stored(int32_t type, double x) {
  if (type == kFloat) return double(float(x));
  // Must come before the integer case, which also matches bool and would truncate 0.5 to 0 where a
  // bool has to become 1.
  if (type == kBool) return x != 0 ? 1 : 0;
  // Rounds toward zero, as a C++ cast does: -2.7 becomes -2.
  if (is_integer(type)) return std::trunc(x);
  return x;
}

// Negative axes count from the end: -1 at rank 4 is 3. The result is not range-checked, so -5 at
// rank 4 comes out as -1.
int64_t axis_of(int64_t axis, size_t rank) { return axis < 0 ? axis + int64_t(rank) : axis; }

// Whether two tensors can be joined along `axis`: same rank, the same size
// along every other axis (a damaged graph may claim otherwise).
bool joinable(const Dims& a, const Dims& b, int64_t axis) {
  if (a.size() != b.size() || axis < 0 || axis >= int64_t(a.size())) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (int64_t(k) != axis && a[k] != b[k]) return false;
  return true;
}

// Row-major steps between neighbours along each axis: {2, 3, 4} gives {12, 4, 1}. A zero size
// makes the strides before it zero; callers divide by strides only in loops over the elements,
// which do not run for such a tensor.
std::vector<size_t> strides_of(const Dims& dims) {
  std::vector<size_t> s(dims.size(), 1);
  for (size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * size_t(dims[k]);
  return s;
}

// Aligns the shapes at their last axis and lets a size of 1 stretch: {3, 1} with {2, 1, 4} gives
// {2, 3, 4}. Shapes that do not fit together give nothing.
std::optional<Dims> broadcast_dims(const std::vector<const Dims*>& all) {
  size_t rank = 0;
  for (const Dims* d : all) rank = std::max(rank, d->size());
  Dims out(rank, 1);
  for (const Dims* d : all) {
    const size_t off = rank - d->size();
    for (size_t k = 0; k < d->size(); ++k) {
      const int64_t v = (*d)[k];
      if (v == out[off + k] || v == 1) continue;
      // Two different sizes, neither of them 1, cannot be matched.
      if (out[off + k] != 1) return std::nullopt;
      out[off + k] = v;
    }
  }
  return out;
}

// Applies `fn` element by element over broadcast inputs.
std::optional<Const> elementwise(const std::vector<const Const*>& in, int32_t type,
                                 const std::function<double(const std::vector<double>&)>& fn) {
  std::vector<const Dims*> dims;
  for (const Const* c : in) dims.push_back(&c->dims);
  auto out_dims = broadcast_dims(dims);
  // The result is bounded as well as the inputs, because two small inputs such as {n, 1} and {1,
  // n} broadcast to n x n values.
  if (!out_dims || !foldable_size(*out_dims)) return std::nullopt;
  Const out{type, *out_dims, {}};
  const size_t n = element_count(out.dims), rank = out.dims.size();
  const auto out_strides = strides_of(out.dims);
  std::vector<std::vector<size_t>> in_strides;
  for (const Const* c : in) {
    // Leading 1s bring the input to the output's rank, so one set of coordinates serves all
    // inputs.
    Dims padded(rank - c->dims.size(), 1);
    padded.insert(padded.end(), c->dims.begin(), c->dims.end());
    auto s = strides_of(padded);
    // A stride of 0 rereads the single value along a stretched axis. For {3} against {2, 3} the
    // padded shape {1, 3} gets strides {0, 1}, so output element 4, at row 1 and column 1, reads
    // input element 1.
    for (size_t k = 0; k < rank; ++k)
      if (padded[k] == 1) s[k] = 0;
    in_strides.push_back(std::move(s));
  }
  out.v.resize(n);
  std::vector<double> args(in.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t a = 0; a < in.size(); ++a) {
      // Peels the coordinates off the flat index, outermost axis first, and adds up the matching
      // input offset.
      size_t rest = i, at = 0;
      for (size_t k = 0; k < rank; ++k) {
        at += (rest / out_strides[k]) * in_strides[a][k];
        rest %= out_strides[k];
      }
      args[a] = in[a]->v[at];
    }
    // Rounding after each operator, not only at the end of a chain, keeps folded arithmetic in
    // step with single-precision evaluation.
    out.v[i] = stored(type, fn(args));
  }
  return out;
}

// A size read from a folded value; nothing for one no tensor can have.
std::optional<int64_t> to_dim(double x) {
  // Written as a negated comparison so that NaN, which compares false, is refused too. The bound
  // also keeps the cast to int64_t defined. Negative values pass, since -1 and axes counted from
  // the end come through here.
  if (!(std::abs(x) <= double(int64_t(1) << 40))) return std::nullopt;
  return int64_t(x);
}

// Serves for shapes and for axis lists, so negative entries get through and callers have to check
// them. One unusable value refuses the whole list.
std::optional<Dims> dims_from(const std::vector<double>& values) {
  Dims out;
  for (double x : values) {
    auto d = to_dim(x);
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

// Resolves a Reshape target: 0 copies the input size at the same position and a single -1 takes
// what is left. For {2, 3, 4} and the target {0, -1}, known is 2 and total is 24, which gives {2,
// 12}.
std::optional<Dims> reshape_dims(const Dims& in, const std::vector<double>& target) {
  Dims out;
  int64_t known = 1, infer = -1;
  for (size_t k = 0; k < target.size(); ++k) {
    auto dim = to_dim(target[k]);
    if (!dim) return std::nullopt;
    int64_t d = *dim;
    // Past the input's rank there is nothing to copy, and the 0 stays a literal size.
    if (d == 0 && k < in.size()) d = in[k];
    if (d == -1) {
      // With a second -1 the remaining size could be split in more than one way.
      if (infer >= 0) return std::nullopt;
      infer = int64_t(k);
      // A placeholder that keeps later sizes at their positions; it is overwritten once the
      // product of the others is known.
      out.push_back(1);
      continue;
    }
    // Tests the product by division before multiplying, so that known cannot overflow.
    if (d < 0 || (d > 0 && known > (int64_t(1) << 40) / d)) return std::nullopt;
    known *= d;
    out.push_back(d);
  }
  // element_count is only asked about a shape whose product has been bounded.
  if (!foldable_size(in)) return std::nullopt;
  const int64_t total = int64_t(element_count(in));
  if (infer >= 0) {
    // A known product of 0 would divide by zero, and a remainder means that no whole size fits.
    if (known == 0 || total % known) return std::nullopt;
    out[size_t(infer)] = total / known;
  } else if (known != total) {
    return std::nullopt;
  }
  return out;
}

// A Transpose order names every axis once; a repeated one would make a
// tensor of another size than its data.
bool is_permutation_of(const Dims& perm, size_t rank) {
  // Once the length equals the rank, entries that are in range and never repeated must cover every
  // axis.
  if (perm.size() != rank) return false;
  std::vector<bool> seen(rank, false);
  for (int64_t p : perm) {
    if (p < 0 || p >= int64_t(rank) || seen[size_t(p)]) return false;
    seen[size_t(p)] = true;
  }
  return true;
}

// Output axis k is input axis perm[k]. With {2, 3} and perm {1, 0} the output is {3, 2}, and its
// element 1, at row 0 and column 1, reads input element 3. An empty perm reverses the axes.
Const transpose(const Const& in, Dims perm) {
  const size_t rank = in.dims.size();
  if (perm.empty())
    for (size_t k = rank; k-- > 0;) perm.push_back(int64_t(k));
  Const out{in.type, Dims(rank), std::vector<double>(in.v.size())};
  // Throws instead of returning nothing, so a bad order refuses the whole model; the check has to
  // precede the unchecked indexing by perm below.
  if (!is_permutation_of(perm, rank)) throw std::out_of_range("transpose order");
  for (size_t k = 0; k < rank; ++k) out.dims[k] = in.dims.at(size_t(perm[k]));
  const auto in_strides = strides_of(in.dims), out_strides = strides_of(out.dims);
  for (size_t i = 0; i < out.v.size(); ++i) {
    size_t rest = i, at = 0;
    for (size_t k = 0; k < rank; ++k) {
      at += (rest / out_strides[k]) * in_strides[size_t(perm[k])];
      rest %= out_strides[k];
    }
    out.v[i] = in.v[at];
  }
  return out;
}

// One axis of Resize: the source positions and weights of every output.
struct AxisTaps {
  // Positions are already clamped into the source, so they can be used as they are.
  std::vector<std::array<int64_t, 4>> index;
  // Parallel to index; slots that a mode does not use have weight 0.
  std::vector<std::array<double, 4>> weight;
};

// Maps each output position back to a source coordinate and weighs the samples around it. Going
// from 2 to 4 samples with half_pixel, position 0 maps to 0.5 / 2 - 0.5 = -0.25; linear then gives
// weights 0.25 and 0.75 at positions -1 and 0, both of which clamp to sample 0. Returns nothing
// for a mode not computed here, and the Resize then stays in the graph.
std::optional<AxisTaps> resize_taps(const Node& node, int64_t in, int64_t out, double scale) {
  const std::string mode = node.string_attribute("mode", "nearest");
  const std::string transform = node.string_attribute("coordinate_transformation_mode", "half_pixel");
  const double a = node.float_attribute("cubic_coeff_a", -0.75f);
  // That option drops samples outside the source and rescales the remaining weights, whereas the
  // clamping below repeats the edge sample.
  if (node.int_attribute("exclude_outside", 0) != 0) return std::nullopt;
  AxisTaps t;
  for (int64_t x = 0; x < out; ++x) {
    double src = 0;
    if (transform == "half_pixel") src = (x + 0.5) / scale - 0.5;
    else if (transform == "pytorch_half_pixel") src = out > 1 ? (x + 0.5) / scale - 0.5 : 0;
    else if (transform == "align_corners") src = out > 1 ? double(x) * double(in - 1) / double(out - 1) : 0;
    else if (transform == "asymmetric") src = x / scale;
    else return std::nullopt;
    std::array<int64_t, 4> idx{};
    std::array<double, 4> w{};
    // The floor, not a cast, is needed because src can be negative near the left edge; f then
    // always lies in [0, 1).
    const double base = std::floor(src), f = src - base;
    if (mode == "cubic") {
      // Distances from src to the samples at base - 1, base, base + 1 and base + 2.
      const double d[4] = {1 + f, f, 1 - f, 2 - f};
      for (int k = 0; k < 4; ++k) {
        const double s = d[k];
        // The cubic convolution kernel, one polynomial up to distance 1 and another up to 2. With
        // a = -0.75 and f = 0.5 the weights are -0.09375, 0.59375, 0.59375 and -0.09375, which sum
        // to 1.
        w[size_t(k)] = s <= 1 ? ((a + 2) * s - (a + 3)) * s * s + 1 : ((a * s - 5 * a) * s + 8 * a) * s - 4 * a;
        idx[size_t(k)] = int64_t(base) - 1 + k;
      }
    } else if (mode == "linear") {
      idx = {int64_t(base), int64_t(base) + 1, 0, 0};
      w = {1 - f, f, 0, 0};
    } else {
      // This includes nearest, the default when the node names no mode.
      return std::nullopt;
    }
    // Samples beyond either end take the value at the edge.
    for (auto& i : idx) i = std::clamp<int64_t>(i, 0, in - 1);
    t.index.push_back(idx);
    t.weight.push_back(w);
  }
  return t;
}

// ---- the rewrite ----

class Rewriter {
 public:
  // Only a reference is kept, so the model has to outlive the rewriter.
  explicit Rewriter(Model& model) : m_(model) {}

  // Seeds the tables with the input and the initialisers before any node is visited, since
  // visiting reads them. The first node that fails ends the run.
  Result<std::string> run(uint32_t width, uint32_t height) {
    if (m_.inputs.empty() || m_.outputs.empty()) return fail("model without input or output");
    // Pointers into the model's own list: it must not grow or shrink while the rewriter works.
    for (const auto& t : m_.initializers) init_[t.name] = &t;
    // Exports may list initialisers among the inputs; input 0 is the first other.
    auto input = std::find_if(m_.inputs.begin(), m_.inputs.end(), [&](const auto& v) { return !init_.count(v.name); });
    if (input == m_.inputs.end()) return fail("model without input");
    // Only the name of the declared input survives; its type and shape are replaced. Height comes
    // before width here, the reverse of the argument order.
    input_ = ValueInfo{input->name, kFloat, {1, 3, int64_t(height), int64_t(width)}};
    shapes_[input_.name] = input_.dims;
    // Weights need their shapes too, for instance to size the output of a Conv or MatMul.
    for (const auto& t : m_.initializers) shapes_[t.name] = t.dims;
    for (const Node& n : m_.nodes) TRY_STATUS(visit(n));
    const std::string& output = m_.outputs[0].name;
    // A folded output would leave no node to produce it, and without a shape it could not be
    // declared in the new model.
    if (consts_.count(output) || !shapes_.count(output)) return fail("output 0 has no known shape");
    return emit(output);
  }

 private:
  bool is_const(const std::string& name) const { return consts_.count(name) || init_.count(name); }

  // Call it only for names that is_const accepts; for others init_.at throws. The returned
  // reference stays valid while more constants are added, as std::map does not move its elements,
  // and callers rely on this when they hold several inputs at once.
  const Const& value(const std::string& name) {
    if (auto it = consts_.find(name); it != consts_.end()) return it->second;
    // Stored tensors are decoded on first use, so weights that no step looks into are never
    // expanded to doubles. The name is not added to folded_, which lets emit still write the
    // stored tensor unchanged.
    return consts_[name] = readable(*init_.at(name));
  }

  // The values of a stored tensor; one of a type or size the rewrite cannot
  // read refuses the model.
  static Const readable(const Tensor& t) {
    Const c{t.type, t.dims, tensor_values(t)};
    // The folding code indexes v by offsets computed from dims, so a count that disagrees would
    // read past the end.
    if (!foldable_size(c.dims) || c.v.size() != element_count(c.dims))
      throw std::invalid_argument("unreadable tensor " + t.name);
    return c;
  }

  // Nothing means unknown, which is different from the empty shape of a scalar.
  std::optional<Dims> shape(const std::string& name) const {
    if (auto it = shapes_.find(name); it != shapes_.end()) return it->second;
    return std::nullopt;
  }

  // Records a computed value. The shape is copied before c is moved from, and folded_ tells emit
  // that the value has to be written from here.
  void set_const(const std::string& name, Const c) {
    shapes_[name] = c.dims;
    folded_.insert(name);
    consts_[name] = std::move(c);
  }

  // Each node either becomes a constant and disappears, or is kept with whatever shape can be
  // inferred for it. Since later nodes look up what earlier ones recorded, one forward pass is
  // enough.
  Status visit(const Node& n) {
    if (n.outputs.empty() || (n.inputs.empty() && n.op != "Constant")) return fail("node without inputs or outputs");
    if (n.op == "Constant") {
      const Attribute* a = n.attribute("value");
      if (a && a->t) {
        set_const(n.outputs[0], readable(*a->t));
      } else if (const Attribute* ints = n.attribute("value_ints")) {
        set_const(n.outputs[0], Const{kInt64, {int64_t(ints->ints.size())}, {ints->ints.begin(), ints->ints.end()}});
      } else if (n.attribute("value_int")) {
        // Empty dims make this a scalar, where value_ints above makes a vector even from one
        // entry.
        set_const(n.outputs[0], Const{kInt64, {}, {double(n.int_attribute("value_int", 0))}});
      } else if (n.attribute("value_float")) {
        set_const(n.outputs[0], Const{kFloat, {}, {double(n.float_attribute("value_float", 0))}});
      } else {
        return fail("Constant of a kind not handled");
      }
      return ok();
    }
    // Needs only the input's shape, not its values. This turns the size arithmetic of a graph into
    // constants once the input size is fixed.
    if (n.op == "Shape") {
      auto s = shape(n.inputs[0]);
      if (!s) return fail("shape of " + n.inputs[0] + " unknown");
      const int64_t rank = int64_t(s->size());
      // start and end may count from the end and are clamped to the rank: for a shape of rank 4,
      // start -2 without an end selects the last two sizes.
      const int64_t start = std::clamp<int64_t>(axis_of(n.int_attribute("start", 0), size_t(rank)), 0, rank);
      const int64_t end = std::clamp<int64_t>(axis_of(n.int_attribute("end", rank), size_t(rank)), 0, rank);
      // An end before the start yields an empty vector, not a negative length.
      Const c{kInt64, {std::max<int64_t>(0, end - start)}, {}};
      for (int64_t k = start; k < end; ++k) c.v.push_back(double((*s)[size_t(k)]));
      set_const(n.outputs[0], std::move(c));
      return ok();
    }
    // An empty name marks an omitted optional input and does not stand in the way of folding.
    const bool all_const = std::all_of(n.inputs.begin(), n.inputs.end(),
                                       [&](const std::string& s) { return s.empty() || is_const(s); });
    // In another operator domain the same op name may mean something else, so such nodes are never
    // folded.
    if (all_const && n.domain.empty()) {
      auto out = fold(n);
      if (out) {
        set_const(n.outputs[0], std::move(*out));
        return ok();
      }
    }
    // An unknown shape is not an error at this point; the model is refused only if a Shape node, a
    // LayerNormalization or output 0 turns out to need it.
    infer(n);
    kept_.push_back(n);
    return ok();
  }

  // Null stands for an input that is absent or left blank. A named input that is not constant
  // makes value throw, so callers outside fold have to know that it is one.
  const Const* input(const Node& n, size_t k) {
    if (k >= n.inputs.size() || n.inputs[k].empty()) return nullptr;
    return &value(n.inputs[k]);
  }

  // The axes of Unsqueeze/Squeeze/ReduceX: an input from opset 13 on, else an attribute.
  std::optional<Dims> axes_of(const Node& n, size_t input_index) {
    if (const Const* c = input(n, input_index)) return dims_from(c->v);
    return n.ints_attribute("axes");
  }

  // Evaluates a node whose inputs are all known; nothing for an op not
  // handled here, which then stays in the graph.
  std::optional<Const> fold(const Node& n) {
    const std::string& op = n.op;
    const Const* a = input(n, 0);
    if (!a) return std::nullopt;
    // Inputs that an op needs and a malformed graph left out.
    static const std::map<std::string, size_t> arity = {
        {"Add", 2},  {"Sub", 2},     {"Mul", 2},     {"Div", 2},    {"Pow", 2},         {"Max", 2},
        {"Min", 2},  {"Equal", 2},   {"Less", 2},    {"Greater", 2}, {"LessOrEqual", 2}, {"GreaterOrEqual", 2},
        {"And", 2},  {"Or", 2},      {"Xor", 2},     {"Mod", 2},    {"Where", 3},       {"Reshape", 2},
        {"Gather", 2}, {"Expand", 2}, {"Range", 3}};
    // The folding code below dereferences these inputs without a test of its own. Counting starts
    // at 1 because input 0 was checked above.
    if (auto it = arity.find(op); it != arity.end())
      for (size_t k = 1; k < it->second; ++k)
        if (!input(n, k)) return std::nullopt;
    // Concat takes any number of inputs, so it has no entry in the table and each input is
    // checked.
    if (op == "Concat")
      for (size_t k = 0; k < n.inputs.size(); ++k)
        if (!input(n, k)) return std::nullopt;
    if (auto values = fold_values(n, *a)) return values;
    return fold_layout(n, *a);
  }

  // Element-by-element operators.
  std::optional<Const> fold_values(const Node& n, const Const& first) {
    // The result takes the type of the first operand, except for comparisons and logic, which give
    // bool, Where, which takes its second, and Cast, which names its own.
    const std::string& op = n.op;
    const Const* a = &first;
    static const std::map<std::string, std::function<double(double, double)>> binary = {
        {"Add", std::plus<double>()},       {"Sub", std::minus<double>()},
        {"Mul", std::multiplies<double>()}, {"Pow", [](double x, double y) { return std::pow(x, y); }},
        {"Max", [](double x, double y) { return std::max(x, y); }},
        {"Min", [](double x, double y) { return std::min(x, y); }}};
    // nearbyint rounds halves to even in the default rounding mode, as ONNX defines Round: 2.5
    // becomes 2 and 3.5 becomes 4.
    static const std::map<std::string, std::function<double(double)>> unary = {
        {"Floor", [](double x) { return std::floor(x); }}, {"Ceil", [](double x) { return std::ceil(x); }},
        {"Sqrt", [](double x) { return std::sqrt(x); }},   {"Neg", [](double x) { return -x; }},
        {"Abs", [](double x) { return std::abs(x); }},     {"Identity", [](double x) { return x; }},
        {"Round", [](double x) { return std::nearbyint(x); }}};
    // Max and Min may have more than two inputs; those fall through and stay in the graph.
    if (auto it = binary.find(op); it != binary.end() && n.inputs.size() == 2) {
      const auto& f = it->second;
      return elementwise({a, input(n, 1)}, a->type, [&](const auto& v) { return f(v[0], v[1]); });
    }
    // Integer division truncates toward zero, so -7 / 2 is -3, and a zero divisor gives 0 because
    // infinity has no integer form. Float division follows the usual rules.
    if (op == "Div" && n.inputs.size() == 2) {
      const bool integer = is_integer(a->type);
      return elementwise({a, input(n, 1)}, a->type, [&](const auto& v) {
        if (!integer) return v[0] / v[1];
        return v[1] == 0 ? 0.0 : std::trunc(v[0] / v[1]);
      });
    }
    static const std::map<std::string, std::function<bool(double, double)>> compare = {
        {"Equal", std::equal_to<double>()},
        {"Less", std::less<double>()},
        {"Greater", std::greater<double>()},
        {"LessOrEqual", std::less_equal<double>()},
        {"GreaterOrEqual", std::greater_equal<double>()},
        {"And", [](double x, double y) { return x != 0 && y != 0; }},
        {"Or", [](double x, double y) { return x != 0 || y != 0; }},
        {"Xor", [](double x, double y) { return (x != 0) != (y != 0); }}};
    if (auto it = compare.find(op); it != compare.end()) {
      const auto& f = it->second;
      return elementwise({a, input(n, 1)}, kBool, [&](const auto& v) { return double(f(v[0], v[1])); });
    }
    if (op == "Not") return elementwise({a}, kBool, [](const auto& v) { return double(v[0] == 0); });
    if (op == "Mod") {
      // Integer Mod takes the divisor's sign; fmod=1 the dividend's.
      const bool c_style = n.int_attribute("fmod", 0) != 0;
      return elementwise({a, input(n, 1)}, a->type, [&](const auto& v) {
        if (v[1] == 0) return 0.0;
        const double r = std::fmod(v[0], v[1]);
        // For -7 mod 3, fmod gives -1; its sign differs from the divisor's, so 3 is added and the
        // result is 2.
        return c_style || r == 0 || (r < 0) == (v[1] < 0) ? r : r + v[1];
      });
    }
    if (op == "Where") {
      const Const *b = input(n, 1), *c = input(n, 2);
      // The first input is only the condition, so the result type comes from the second.
      return elementwise({a, b, c}, b->type, [](const auto& v) { return v[0] != 0 ? v[1] : v[2]; });
    }
    if (auto it = unary.find(op); it != unary.end()) {
      const auto& f = it->second;
      return elementwise({a}, a->type, [&](const auto& v) { return f(v[0]); });
    }
    if (op == "Cast") {
      const int32_t to = int32_t(n.int_attribute("to", kFloat));
      if (!element_size(to)) return std::nullopt;
      // The conversion itself happens in stored(), which elementwise applies with the target type:
      // 3.9 cast to an integer gives 3.
      return elementwise({a}, to, [](const auto& v) { return v[0]; });
    }
    return std::nullopt;
  }

  // Operators that move, select or make values.
  std::optional<Const> fold_layout(const Node& n, const Const& first) {
    const std::string& op = n.op;
    const Const* a = &first;
    if (op == "Reshape") {
      // Row-major order does not change in a reshape, so the values are copied as they are.
      auto dims = reshape_dims(a->dims, input(n, 1)->v);
      if (!dims) return std::nullopt;
      return Const{a->type, *dims, a->v};
    }
    if (op == "Flatten") {
      // Joins the axes before and after the split: {2, 3, 4} gives {2, 12} for axis 1 and {1, 24}
      // for axis 0. The max keeps a zero leading size from becoming a divisor.
      const int64_t axis = axis_of(n.int_attribute("axis", 1), a->dims.size());
      int64_t lead = 1;
      for (int64_t k = 0; k < axis; ++k) lead *= a->dims.at(size_t(k));
      return Const{a->type, {lead, int64_t(a->v.size()) / std::max<int64_t>(lead, 1)}, a->v};
    }
    if (op == "Unsqueeze" || op == "Squeeze") {
      auto axes = axes_of(n, 1);
      auto dims = op == "Unsqueeze" ? unsqueeze_dims(a->dims, axes) : squeeze_dims(a->dims, axes);
      if (!dims) return std::nullopt;
      return Const{a->type, *dims, a->v};
    }
    if (op == "Transpose") return transpose(*a, n.ints_attribute("perm").value_or(Dims{}));
    if (op == "Concat") return concat(n);
    if (op == "Gather") return gather(*a, *input(n, 1), n.int_attribute("axis", 0));
    if (op == "Slice") return slice(n);
    if (op == "ConstantOfShape") {
      auto dims = dims_from(a->v);
      if (!dims || !foldable_size(*dims)) return std::nullopt;
      // Without a value attribute the fill is a float zero; with one, the attribute sets both type
      // and value.
      Const out{kFloat, *dims, {}};
      double fill = 0;
      if (const Attribute* attr = n.attribute("value"); attr && attr->t) {
        out.type = attr->t->type;
        fill = tensor_values(*attr->t).at(0);
      }
      out.v.assign(element_count(out.dims), fill);
      return out;
    }
    if (op == "Expand") {
      const Const* target = input(n, 1);
      auto dims = dims_from(target->v);
      if (!dims || !foldable_size(*dims)) return std::nullopt;
      // A dummy tensor of the target shape lets elementwise do the broadcasting. Either side may
      // stretch the other: {3, 1} expanded to {2, 1, 4} gives {2, 3, 4}.
      Const shape_only{a->type, *dims, {}};
      shape_only.v.assign(element_count(shape_only.dims), 0);
      return elementwise({a, &shape_only}, a->type, [](const auto& v) { return v[0]; });
    }
    if (op == "Range") {
      const double start = a->v.at(0), limit = input(n, 1)->v.at(0), delta = input(n, 2)->v.at(0);
      if (delta == 0) return std::nullopt;
      const double steps = std::ceil((limit - start) / delta);
      // The negated comparison also refuses NaN, and bounds the count before it is cast.
      if (!(steps <= double(kMaxFoldedValues))) return std::nullopt;
      // A limit of 5 from 0 in steps of 2 gives ceil(2.5) = 3 values: 0, 2 and 4. A step leading
      // away from the limit gives an empty tensor.
      const int64_t count = steps > 0 ? int64_t(steps) : 0;
      Const out{a->type, {count}, {}};
      // Multiplying from the start avoids the rounding error that repeated addition would pile up.
      for (int64_t k = 0; k < count; ++k) out.v.push_back(start + double(k) * delta);
      return out;
    }
    if (op == "Resize") return resize(n, *a);
    return std::nullopt;
  }

  // The axes refer to the output, so its rank is needed before negative ones can be resolved: {3,
  // 4} with axes {0, -1} has output rank 4 and becomes {1, 3, 4, 1}.
  static std::optional<Dims> unsqueeze_dims(const Dims& in, const std::optional<Dims>& axes) {
    if (!axes) return std::nullopt;
    const size_t rank = in.size() + axes->size();
    Dims out(rank, 0);
    std::vector<bool> inserted(rank, false);
    for (int64_t ax : *axes) {
      const int64_t k = axis_of(ax, rank);
      if (k < 0 || k >= int64_t(rank)) return std::nullopt;
      inserted[size_t(k)] = true;
    }
    size_t next = 0;
    // An axis named twice leaves more open places than the input has sizes, and at() then throws.
    for (size_t k = 0; k < rank; ++k) out[k] = inserted[k] ? 1 : in.at(next++);
    return out;
  }

  // Without axes every size of 1 is dropped, {1, 3, 1} becoming {3}. Negative axes count from the
  // end of the input's shape.
  static std::optional<Dims> squeeze_dims(const Dims& in, const std::optional<Dims>& axes) {
    Dims out;
    for (size_t k = 0; k < in.size(); ++k) {
      bool drop = !axes && in[k] == 1;
      if (axes)
        for (int64_t ax : *axes) drop = drop || axis_of(ax, in.size()) == int64_t(k);
      if (!drop) out.push_back(in[k]);
    }
    return out;
  }

  // Every part is cut into as many blocks as there are positions before the axis, and the blocks
  // are interleaved. Joining {2, 1} and {2, 2} on axis 1 takes one value, then two, for each of
  // the two rows and gives {2, 3}.
  std::optional<Const> concat(const Node& n) {
    std::vector<const Const*> parts;
    for (size_t k = 0; k < n.inputs.size(); ++k) parts.push_back(input(n, k));
    const size_t rank = parts[0]->dims.size();
    const int64_t axis = axis_of(n.int_attribute("axis", 0), rank);
    Const out{parts[0]->type, parts[0]->dims, {}};
    // Starts at 0 because the loop adds up all parts, the first included; at() rejects an axis
    // outside the rank.
    out.dims.at(size_t(axis)) = 0;
    for (const Const* p : parts) {
      if (p->type != out.type || !joinable(parts[0]->dims, p->dims, axis)) return std::nullopt;
      out.dims[size_t(axis)] += p->dims[size_t(axis)];
    }
    size_t outer = 1;
    for (int64_t k = 0; k < axis; ++k) outer *= size_t(out.dims[size_t(k)]);
    for (size_t o = 0; o < outer; ++o) {
      for (const Const* p : parts) {
        const size_t block = p->v.size() / std::max<size_t>(outer, 1);
        out.v.insert(out.v.end(), p->v.begin() + ptrdiff_t(o * block), p->v.begin() + ptrdiff_t((o + 1) * block));
      }
    }
    return out;
  }

  // The shape of the indices replaces the gathered axis: {4, 5} with a scalar index on axis 0
  // gives {5}. This also picks single sizes out of a folded Shape, where a vector with a scalar
  // index gives a scalar.
  static std::optional<Const> gather(const Const& data, const Const& indices, int64_t axis_attr) {
    const int64_t axis = axis_of(axis_attr, data.dims.size());
    if (axis < 0 || axis >= int64_t(data.dims.size())) return std::nullopt;
    Const out{data.type, {}, {}};
    out.dims.assign(data.dims.begin(), data.dims.begin() + axis);
    out.dims.insert(out.dims.end(), indices.dims.begin(), indices.dims.end());
    out.dims.insert(out.dims.end(), data.dims.begin() + axis + 1, data.dims.end());
    size_t outer = 1, inner = 1;
    for (int64_t k = 0; k < axis; ++k) outer *= size_t(data.dims[size_t(k)]);
    for (size_t k = size_t(axis) + 1; k < data.dims.size(); ++k) inner *= size_t(data.dims[k]);
    const int64_t n = data.dims[size_t(axis)];
    for (size_t o = 0; o < outer; ++o) {
      for (double raw : indices.v) {
        auto index = to_dim(raw);
        if (!index) return std::nullopt;
        int64_t i = *index;
        // Negative indices count from the end of the axis; whatever is still out of range
        // afterwards is refused.
        if (i < 0) i += n;
        if (i < 0 || i >= n) return std::nullopt;
        // Start of one run of inner values, the part of the data that lies behind the axis.
        const size_t at = (o * size_t(n) + size_t(i)) * inner;
        out.v.insert(out.v.end(), data.v.begin() + ptrdiff_t(at), data.v.begin() + ptrdiff_t(at + inner));
      }
    }
    return out;
  }

  std::optional<Const> slice(const Node& n) {
    const Const& data = *input(n, 0);
    const size_t rank = data.dims.size();
    const Const *starts = input(n, 1), *ends = input(n, 2), *axes = input(n, 3), *steps = input(n, 4);
    if (!starts || !ends) return std::nullopt;
    // Axes that the node does not name keep their full range.
    Dims begin(rank, 0), step(rank, 1), count(data.dims);
    for (size_t k = 0; k < starts->v.size(); ++k) {
      // Without an axes input the entries apply to the leading axes in order. If axes or steps are
      // shorter than starts, at() throws.
      const auto axis = axes ? to_dim(axes->v.at(k)) : std::optional<int64_t>(int64_t(k));
      const auto step_value = steps ? to_dim(steps->v.at(k)) : std::optional<int64_t>(1);
      if (!axis || !step_value) return std::nullopt;
      const int64_t ax = axis_of(*axis, rank);
      if (ax < 0 || ax >= int64_t(rank)) return std::nullopt;
      const int64_t dim = data.dims[size_t(ax)];
      const int64_t st = *step_value;
      if (st == 0) return std::nullopt;
      auto clamp_at = [&](double raw) {
        if (std::isnan(raw)) raw = 0;
        // Exports use the int64 limits for an open end. As doubles these round to 2^63, which no
        // longer fits the type, so values near the limits are caught before the cast.
        int64_t v = raw >= 9.2e18 ? INT64_MAX : raw <= -9.2e18 ? INT64_MIN : int64_t(raw);
        if (v < 0) v = v == INT64_MIN ? -1 : v + dim;
        // A backward slice has to be able to stop before element 0, so its lower bound is -1 and
        // not 0.
        return st > 0 ? std::clamp<int64_t>(v, 0, dim) : std::clamp<int64_t>(v, -1, dim - 1);
      };
      const int64_t b = clamp_at(starts->v.at(k)), e = clamp_at(ends->v.at(k));
      begin[size_t(ax)] = b;
      step[size_t(ax)] = st;
      // Distance divided by step, rounded up: 0 to 5 by 2 gives (5 + 1) / 2 = 3 elements.
      // Reversing 5 elements runs from 4 to -1 by -1 and gives (4 + 1 + 1 - 1) / 1 = 5.
      count[size_t(ax)] = st > 0 ? std::max<int64_t>(0, (e - b + st - 1) / st) : std::max<int64_t>(0, (b - e - st - 1) / -st);
    }
    if (!foldable_size(count)) return std::nullopt;
    Const out{data.type, count, std::vector<double>(element_count(count))};
    const auto in_strides = strides_of(data.dims), out_strides = strides_of(count);
    for (size_t i = 0; i < out.v.size(); ++i) {
      size_t rest = i, at = 0;
      for (size_t k = 0; k < rank; ++k) {
        const size_t idx = rest / out_strides[k];
        rest %= out_strides[k];
        // The position is computed with signs, because step may be negative, and is converted only
        // once it is back in range.
        at += size_t(begin[k] + int64_t(idx) * step[k]) * in_strides[k];
      }
      out.v[i] = data.v[at];
    }
    return out;
  }

  // Resize along every axis whose size or scale changes, one axis at a time.
  std::optional<Const> resize(const Node& n, const Const& x) {
    // Sizes win over scales when both are usable. Testing for a length equal to the rank also
    // passes over an empty tensor given as a placeholder.
    const Const *scales = input(n, 2), *sizes = input(n, 3);
    const size_t rank = x.dims.size();
    Dims out_dims(x.dims);
    std::vector<double> scale(rank, 1.0);
    if (sizes && sizes->v.size() == rank) {
      for (size_t k = 0; k < rank; ++k) {
        auto d = to_dim(sizes->v[k]);
        if (!d) return std::nullopt;
        out_dims[k] = *d;
        scale[k] = double(out_dims[k]) / double(x.dims[k]);
      }
    } else if (scales && scales->v.size() == rank) {
      for (size_t k = 0; k < rank; ++k) {
        // The scale is a float in the graph; the size rounds down from it.
        scale[k] = double(float(scales->v[k]));
        // Size 7 at scale 1.5 gives floor(10.5) = 10, and the coordinates go on using 1.5, not 10
        // / 7.
        auto d = to_dim(std::floor(double(x.dims[k]) * scale[k]));
        if (!d || !(scale[k] > 0)) return std::nullopt;
        out_dims[k] = *d;
      }
    } else {
      return std::nullopt;
    }
    if (!foldable_size(out_dims)) return std::nullopt;
    Const cur = x;
    for (size_t ax = 0; ax < rank; ++ax) {
      // The size alone does not settle it: 5 at scale 1.1 stays 5, yet the samples still shift.
      // Batch and channel axes normally leave here.
      if (out_dims[ax] == cur.dims[ax] && scale[ax] == 1.0) continue;
      if (out_dims[ax] <= 0) return std::nullopt;
      auto taps = resize_taps(n, cur.dims[ax], out_dims[ax], scale[ax]);
      if (!taps) return std::nullopt;
      Const next{cur.type, cur.dims, {}};
      next.dims[ax] = out_dims[ax];
      size_t outer = 1, inner = 1;
      for (size_t k = 0; k < ax; ++k) outer *= size_t(cur.dims[k]);
      for (size_t k = ax + 1; k < rank; ++k) inner *= size_t(cur.dims[k]);
      next.v.assign(element_count(next.dims), 0.0);
      for (size_t o = 0; o < outer; ++o)
        for (int64_t y = 0; y < out_dims[ax]; ++y)
          for (size_t k = 0; k < 4; ++k) {
            // Unused taps and exact hits have weight 0 and are skipped.
            const double w = taps->weight[size_t(y)][k];
            if (w == 0) continue;
            const double* src = &cur.v[(o * size_t(cur.dims[ax]) + size_t(taps->index[size_t(y)][k])) * inner];
            double* dst = &next.v[(o * size_t(out_dims[ax]) + size_t(y)) * inner];
            for (size_t i = 0; i < inner; ++i) dst[i] += w * src[i];
          }
      cur = std::move(next);
    }
    // Rounded once, after the last axis; the passes between axes stay in double precision.
    for (double& v : cur.v) v = stored(cur.type, v);
    return cur;
  }

  // ---- shapes of the nodes that stay ----

  void infer(const Node& n) {
    auto out = infer_shape(n);
    // Only the first output gets a shape; the other outputs of a kept node remain unknown.
    if (out && !n.outputs.empty()) shapes_[n.outputs[0]] = *out;
  }

  // Derives the shape of output 0 from the input shapes, reading values only for constant
  // arguments such as a Reshape target. Nothing is returned for an op not listed or an input of
  // unknown shape.
  std::optional<Dims> infer_shape(const Node& n) {
    const std::string& op = n.op;
    auto in = [&](size_t k) { return k < n.inputs.size() ? shape(n.inputs[k]) : std::nullopt; };
    auto x = in(0);
    if (!x) return std::nullopt;
    // The output has the shape of the first input, whatever the other inputs are.
    static const std::set<std::string> same = {"Relu", "Erf", "Sqrt", "Sigmoid", "Softmax", "LayerNormalization",
                                               "Identity", "Cast", "Tanh", "Exp", "Neg", "Abs", "Clip",
                                               "HardSigmoid", "HardSwish", "Gelu", "LogSoftmax", "Reciprocal",
                                               "BatchNormalization", "InstanceNormalization", "Dropout"};
    if (same.count(op)) return x;
    static const std::set<std::string> broadcast = {"Add", "Sub", "Mul", "Div", "Pow", "Where", "Equal",
                                                    "Max", "Min", "Less", "Greater"};
    if (broadcast.count(op)) {
      std::vector<Dims> all;
      for (size_t k = 0; k < n.inputs.size(); ++k) {
        auto s = in(k);
        if (!s) return std::nullopt;
        all.push_back(*s);
      }
      // The pointers are taken only after the vector is complete, as growing it would move its
      // elements.
      std::vector<const Dims*> ptrs;
      for (const auto& d : all) ptrs.push_back(&d);
      return broadcast_dims(ptrs);
    }
    if (op == "MatMul") {
      auto y = in(1);
      if (!y || x->size() < 2 || y->size() < 2) return std::nullopt;
      // The axes before the last two are batch axes and broadcast: {8, 197, 64} by {64, 10} gives
      // {8, 197, 10}.
      const Dims xb(x->begin(), x->end() - 2), yb(y->begin(), y->end() - 2);
      auto out = broadcast_dims({&xb, &yb});
      if (!out) return std::nullopt;
      out->push_back((*x)[x->size() - 2]);
      out->push_back(y->back());
      return out;
    }
    if (op == "Gemm") {
      auto y = in(1);
      if (!y || x->size() != 2 || y->size() != 2) return std::nullopt;
      return Dims{(*x)[n.int_attribute("transA", 0) ? 1 : 0], (*y)[n.int_attribute("transB", 0) ? 0 : 1]};
    }
    if (op == "Conv") {
      auto w = in(1);
      if (!w || x->size() < 3) return std::nullopt;
      const size_t spatial = x->size() - 2;
      // Without the attribute the kernel size is what follows the two channel axes in the weight's
      // shape.
      const Dims kernel = n.ints_attribute("kernel_shape").value_or(Dims(w->begin() + 2, w->end()));
      const Dims strides = n.ints_attribute("strides").value_or(Dims(spatial, 1));
      const Dims dil = n.ints_attribute("dilations").value_or(Dims(spatial, 1));
      // Pads list all the begins first and then all the ends, hence the offset by spatial below.
      const Dims pads = n.ints_attribute("pads").value_or(Dims(spatial * 2, 0));
      const std::string auto_pad = n.string_attribute("auto_pad", "NOTSET");
      // Every term is bounded first, so that the size arithmetic of a
      // damaged graph can neither overflow nor divide by zero.
      auto within = [](int64_t v, int64_t low) { return v >= low && v <= (int64_t(1) << 24); };
      Dims out{(*x)[0], (*w)[0]};
      for (size_t k = 0; k < spatial; ++k) {
        const int64_t in_size = (*x)[k + 2];
        if (!within(in_size, 1) || !within(strides.at(k), 1) || !within(dil.at(k), 1) || !within(kernel.at(k), 1) ||
            !within(pads.at(k), 0) || !within(pads.at(k + spatial), 0))
          return std::nullopt;
        // SAME padding makes the size depend on the stride alone, rounded up: 225 at stride 2
        // gives 113.
        if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
          out.push_back((in_size + strides[k] - 1) / strides[k]);
          continue;
        }
        const int64_t pad = auto_pad == "VALID" ? 0 : pads[k] + pads[k + spatial];
        // A dilated kernel spans dil * (kernel - 1) + 1 samples. For 224 with kernel 7, stride 2
        // and pads 3 and 3 this is (224 + 6 - 6 - 1) / 2 + 1 = 112.
        const int64_t size = (in_size + pad - dil[k] * (kernel[k] - 1) - 1) / strides[k] + 1;
        if (size <= 0) return std::nullopt;
        out.push_back(size);
      }
      return out;
    }
    if (op == "Reshape" || op == "Expand" || op == "Unsqueeze" || op == "Squeeze") {
      // A target that is computed at run time leaves the shape unknown.
      const bool const_arg = n.inputs.size() > 1 && is_const(n.inputs[1]);
      if (op == "Reshape") return const_arg ? reshape_dims(*x, value(n.inputs[1]).v) : std::nullopt;
      if (op == "Expand") {
        if (!const_arg) return std::nullopt;
        const auto& t = value(n.inputs[1]).v;
        auto target = dims_from(t);
        if (!target) return std::nullopt;
        // Uses the same two-way broadcast as the folded Expand, so the target can be smaller than
        // the result.
        return broadcast_dims({&*x, &*target});
      }
      auto axes = axes_of(n, 1);
      return op == "Unsqueeze" ? unsqueeze_dims(*x, axes) : squeeze_dims(*x, axes);
    }
    if (op == "Transpose") {
      Dims perm = n.ints_attribute("perm").value_or(Dims{});
      if (perm.empty())
        for (size_t k = x->size(); k-- > 0;) perm.push_back(int64_t(k));
      // Gives an unknown shape where the folding transpose throws, so here the node stays.
      if (!is_permutation_of(perm, x->size())) return std::nullopt;
      Dims out;
      for (int64_t p : perm) out.push_back(x->at(size_t(p)));
      return out;
    }
    if (op == "Concat") {
      const int64_t axis = axis_of(n.int_attribute("axis", 0), x->size());
      Dims out = *x;
      for (size_t k = 1; k < n.inputs.size(); ++k) {
        auto s = in(k);
        if (!s || !joinable(*x, *s, axis)) return std::nullopt;
        out.at(size_t(axis)) += s->at(size_t(axis));
      }
      return out;
    }
    if (op == "Flatten") {
      const int64_t axis = axis_of(n.int_attribute("axis", 1), x->size());
      int64_t lead = 1;
      for (int64_t k = 0; k < axis; ++k) lead *= x->at(size_t(k));
      return Dims{lead, int64_t(element_count(*x)) / std::max<int64_t>(lead, 1)};
    }
    if (op.starts_with("Reduce")) {
      auto axes = axes_of(n, 1);
      const bool keep = n.int_attribute("keepdims", 1) != 0;
      Dims out;
      for (size_t k = 0; k < x->size(); ++k) {
        // Missing or empty axes mean all of them. {2, 3, 4} reduced over -1 becomes {2, 3, 1}, or
        // {2, 3} without keepdims.
        bool reduced = !axes || axes->empty();
        if (axes)
          for (int64_t ax : *axes) reduced = reduced || axis_of(ax, x->size()) == int64_t(k);
        if (!reduced) out.push_back((*x)[k]);
        else if (keep) out.push_back(1);
      }
      return out;
    }
    if (op == "GlobalAveragePool" || op == "GlobalMaxPool") {
      Dims out(*x);
      // The batch and channel axes stay; all spatial sizes collapse to 1.
      for (size_t k = 2; k < out.size(); ++k) out[k] = 1;
      return out;
    }
    if (op == "Gather") {
      auto idx = in(1);
      if (!idx) return std::nullopt;
      const int64_t axis = axis_of(n.int_attribute("axis", 0), x->size());
      if (axis < 0 || axis >= int64_t(x->size())) return std::nullopt;
      // The same shape rule as in gather(), applied when the data or the indices are not known.
      Dims out(x->begin(), x->begin() + axis);
      out.insert(out.end(), idx->begin(), idx->end());
      out.insert(out.end(), x->begin() + axis + 1, x->end());
      return out;
    }
    return std::nullopt;
  }

  // ---- the new graph ----

  std::string fresh(std::string_view base) { return "tarvilo_" + std::string(base) + "_" + std::to_string(++count_); }

  // Registering through set_const makes the value visible to is_const and shape, and marks it for
  // emit to write out.
  std::string constant(Const c, std::string_view base) {
    std::string name = fresh(base);
    set_const(name, std::move(c));
    return name;
  }

  Node make_node(std::string op, std::vector<std::string> inputs, std::string output,
                 std::vector<Attribute> attributes = {}) {
    Node n;
    n.op = std::move(op);
    // Copied before the output string is moved from below.
    n.name = output;
    n.inputs = std::move(inputs);
    n.outputs = {std::move(output)};
    n.attributes = std::move(attributes);
    return n;
  }

  // The length of a constant that varies only along the last axis of `x`
  // (1 x ... x C), or nothing.
  std::optional<int64_t> channel_vector(const std::string& c, const Dims& x) {
    const Dims& d = value(c).dims;
    // A length of 1 is left alone because it scales like a scalar, and below rank 3 no special
    // form is needed. For x of {1, 197, 384}, both {384} and {1, 1, 384} give 384.
    if (x.size() < 3 || d.empty() || d.size() > x.size() || d.back() != x.back() || d.back() == 1) return std::nullopt;
    for (size_t k = 0; k + 1 < d.size(); ++k)
      if (d[k] != 1) return std::nullopt;
    return d.back();
  }

  // OpenCV's importer cannot scale three-dimensional tensors by a constant
  // vector, and takes a bias only in the form [C]: products go through a
  // two-dimensional view, biases are flattened, subtractions become sums.
  bool lower_channel_op(const Node& n, std::vector<Node>& out) {
    // Returns false, with nothing added to out, when the node does not have this form; the caller
    // then emits it in its plain form. Only a constant second operand qualifies.
    if (n.inputs.size() != 2 || !is_const(n.inputs[1]) || is_const(n.inputs[0])) return false;
    auto x = shape(n.inputs[0]);
    if (!x) return false;
    auto channels = channel_vector(n.inputs[1], *x);
    if (!channels) return false;
    // A copy, because other nodes may use the same constant in its original form.
    Const c = value(n.inputs[1]);
    c.dims = {*channels};
    // x - c becomes x + (-c), and x / c becomes x * (1 / c): a divisor of 4 turns into a factor of
    // 0.25.
    if (n.op == "Sub" || n.op == "Div") {
      for (double& v : c.v) v = stored(c.type, n.op == "Sub" ? -v : 1.0 / v);
    }
    const std::string vec = constant(std::move(c), "channels");
    if (n.op == "Add" || n.op == "Sub") {
      out.push_back(make_node("Add", {n.inputs[0], vec}, n.outputs[0]));
      return true;
    }
    if (n.op != "Mul" && n.op != "Div") return false;
    // An x of {1, 197, 384} is viewed as {197, 384}, scaled by the vector of 384, and reshaped
    // back. The last node writes the original output name, so consumers need no change.
    const std::string flat = fresh("rows");
    const std::string scaled = fresh("scaled");
    out.push_back(make_node("Reshape", {n.inputs[0], constant(Const{kInt64, {2}, {-1, double(*channels)}}, "shape")},
                            flat));
    out.push_back(make_node("Mul", {flat, vec}, scaled));
    out.push_back(make_node("Reshape", {scaled, constant(Const{kInt64, {int64_t(x->size())},
                                                               std::vector<double>(x->begin(), x->end())}, "shape")},
                            n.outputs[0]));
    return true;
  }

  // Spells out (x - mean) / sqrt(variance + epsilon), then times gamma and plus bias where these
  // are given. Whichever step comes last writes the node's own output name.
  Status lower_layer_norm(const Node& n, std::vector<Node>& out) {
    auto x = shape(n.inputs[0]);
    if (!x) return fail("LayerNormalization of unknown shape");
    if (axis_of(n.int_attribute("axis", -1), x->size()) != int64_t(x->size()) - 1)
      return fail("LayerNormalization over more than the last axis");
    // The expansion does not produce the optional outputs, so it is refused when a live node reads
    // one. This relies on used_ being filled before any lowering starts.
    for (size_t k = 1; k < n.outputs.size(); ++k)
      if (!n.outputs[k].empty() && used_.count(n.outputs[k])) return fail("LayerNormalization statistics used");
    const float eps = n.float_attribute("epsilon", 1e-5f);
    const std::string mean = fresh("mean"), centred = fresh("centred"), square = fresh("square"), var = fresh("var"),
                      padded = fresh("padded"), std_dev = fresh("std"), normed = fresh("normed");
    const Attribute axes = ints_attribute("axes", {-1});
    out.push_back(make_node("ReduceMean", {n.inputs[0]}, mean, {axes, int_attribute("keepdims", 1)}));
    out.push_back(make_node("Sub", {n.inputs[0], mean}, centred));
    out.push_back(make_node("Mul", {centred, centred}, square));
    out.push_back(make_node("ReduceMean", {square}, var, {axes, int_attribute("keepdims", 1)}));
    out.push_back(make_node("Add", {var, constant(Const{kFloat, {1}, {double(eps)}}, "eps")}, padded));
    out.push_back(make_node("Sqrt", {padded}, std_dev));
    const bool gamma = n.inputs.size() > 1 && !n.inputs[1].empty();
    const bool bias = n.inputs.size() > 2 && !n.inputs[2].empty();
    std::string result = gamma || bias ? normed : n.outputs[0];
    out.push_back(make_node("Div", {centred, std_dev}, result));
    // lower_channel_op looks up the shape of its first input, and this name was made here, so no
    // earlier pass has recorded one.
    shapes_[normed] = *x;
    if (gamma) {
      const std::string scaled = bias ? fresh("gamma") : n.outputs[0];
      // Falls back to a plain Mul when gamma is not a constant channel vector.
      if (!lower_channel_op(make_node("Mul", {normed, n.inputs[1]}, scaled), out))
        out.push_back(make_node("Mul", {normed, n.inputs[1]}, scaled));
      shapes_[scaled] = *x;
      result = scaled;
    }
    if (bias && !lower_channel_op(make_node("Add", {result, n.inputs[2]}, n.outputs[0]), out))
      out.push_back(make_node("Add", {result, n.inputs[2]}, n.outputs[0]));
    return ok();
  }

  // OpenCV's importer gives wrong values for a product of two computed
  // tensors followed by a constant scale (attention's 1/sqrt(d)); the scale
  // moves onto the first factor, where it gives the same product.
  const Node* scale_of_product(const Node& n, const std::map<std::string, std::vector<const Node*>>& consumers) {
    // Both factors must be computed ones. The product must also have exactly one use, since any
    // other reader would suddenly see scaled values; a node reading it twice is listed twice and
    // fails the test as well.
    if (n.op != "MatMul" || n.inputs.size() != 2 || is_const(n.inputs[0]) || is_const(n.inputs[1])) return nullptr;
    auto it = consumers.find(n.outputs[0]);
    if (it == consumers.end() || it->second.size() != 1) return nullptr;
    const Node* next = it->second[0];
    // The product has to be the first operand, because a constant divided by the product is not a
    // scaling of it.
    if ((next->op != "Mul" && next->op != "Div") || next->inputs.size() != 2 || next->inputs[0] != n.outputs[0] ||
        !is_const(next->inputs[1]) || value(next->inputs[1]).v.size() != 1 || value(next->inputs[1]).type != kFloat)
      return nullptr;
    return next;
  }

  // Uses (s * A) * B = s * (A * B); a division by 8 becomes a factor of 0.125 on A.
  void absorb_scale(const Node& product, const Node& scale, std::vector<Node>& out) {
    const double c = value(scale.inputs[1]).v[0];
    const std::string factor = constant(Const{kFloat, {1}, {stored(kFloat, scale.op == "Mul" ? c : 1.0 / c)}}, "scale");
    const std::string scaled = fresh("scaled");
    out.push_back(make_node("Mul", {product.inputs[0], factor}, scaled));
    Node moved = product;
    moved.inputs[0] = scaled;
    // The product takes over the name that the scale node wrote, so emit must leave that node out.
    moved.outputs[0] = scale.outputs[0];
    out.push_back(std::move(moved));
  }

  // Runs in a fixed order: prune, collect the uses, lower, then gather constants. Constants come
  // last because lowering both adds new ones and stops using old ones.
  Result<std::string> emit(const std::string& output) {
    // Only what output 0 needs stays.
    std::set<std::string> needed{output};
    std::vector<Node> live;
    // Going backwards, a node's consumers have already marked its outputs as needed by the time it
    // is reached.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      const bool wanted = std::any_of(it->outputs.begin(), it->outputs.end(),
                                      [&](const auto& o) { return needed.count(o) > 0; });
      if (!wanted) continue;
      for (const auto& i : it->inputs) needed.insert(i);
      live.push_back(*it);
    }
    std::reverse(live.begin(), live.end());
    for (const Node& n : live)
      for (const auto& i : n.inputs) used_.insert(i);

    // Holds pointers into live, so live must not change from here on.
    std::map<std::string, std::vector<const Node*>> consumers;
    for (const Node& n : live)
      for (const auto& i : n.inputs) consumers[i].push_back(&n);
    std::set<const Node*> absorbed;
    std::vector<Node> nodes;
    // A product comes before its scale in this order, so the scale is already marked as absorbed
    // when its turn comes.
    for (const Node& n : live) {
      if (absorbed.count(&n)) continue;
      if (const Node* scale = scale_of_product(n, consumers)) {
        absorb_scale(n, *scale, nodes);
        absorbed.insert(scale);
        continue;
      }
      if (n.op == "LayerNormalization") {
        TRY_STATUS(lower_layer_norm(n, nodes));
        continue;
      }
      // lower_channel_op appends its own nodes on success; otherwise the node is copied unchanged
      // below.
      if ((n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Div") && lower_channel_op(n, nodes)) continue;
      nodes.push_back(n);
    }

    Model out;
    out.head = m_.head;
    out.graph_name = m_.graph_name;
    out.opset = m_.opset;
    std::set<std::string> written;
    for (const Node& n : nodes) {
      for (const auto& i : n.inputs) {
        // Each constant is written once however many nodes read it; names that are not constant
        // are node outputs or the input.
        if (i.empty() || !is_const(i) || !written.insert(i).second) continue;
        // Initialisers that were only read are copied as stored, even if they were decoded along
        // the way, so weights do not pass through the conversion to double and back.
        if (!folded_.count(i) && init_.count(i)) {
          out.initializers.push_back(*init_.at(i));
        } else {
          const Const& c = value(i);
          out.initializers.push_back(make_tensor(i, c.type, c.dims, c.v));
        }
      }
    }
    out.nodes = std::move(nodes);
    // Declares only the image input; initialisers that were listed as inputs are not carried over
    // as such.
    out.inputs = {input_};
    out.outputs = {ValueInfo{output, kFloat, *shape(output)}};
    return serialize_model(out);
  }

  Model& m_;
  ValueInfo input_;
  // Stored tensors by name, pointing into m_.
  std::map<std::string, const Tensor*> init_;
  // Computed values together with initialisers decoded by value(); folded_ tells the two apart.
  std::map<std::string, Const> consts_;
  std::set<std::string> folded_;
  // Shapes known so far, for the input, initialisers, constants and first outputs of kept nodes; a
  // missing name means unknown.
  std::map<std::string, Dims> shapes_;
  // Nodes that could not be folded, in their original order, which emit relies on.
  std::vector<Node> kept_;
  // Names read by live nodes, filled by emit and consulted by lower_layer_norm.
  std::set<std::string> used_;
  // Goes up with each generated name, so two names with the same base still differ.
  size_t count_ = 0;
};

}  // namespace

// Returns the serialised model for exactly this width and height; another size needs another call
// with the original bytes. The parsed model lives in this function for the whole run, as the
// rewriter points into it.
Result<std::string> prepare_model_for_input(std::string_view model_bytes, uint32_t width, uint32_t height) {
  auto model = parse_model(model_bytes);
  if (!model) return fail(model.error());
  try {
    return Rewriter(*model).run(width, height);
  } catch (const std::exception& e) {
    // Indices out of range in a malformed graph end up here.
    return fail(std::string("model cannot be prepared: ") + e.what());
  }
}

}  // namespace tarvilo::similarity
