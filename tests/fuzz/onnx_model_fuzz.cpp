// The model file reader and the per-size rewrite of a downloaded export. A
// model that parses must write back into bytes that parse to the same graph;
// a rewrite that succeeds must itself be a model the reader takes, with one
// output and no operator left that the rewrite exists to remove.
//
// Flipped bytes mostly land in weights, so a model that parses is also damaged
// in its structure (a few edits to wiring, attributes, operators and tensor
// sizes, chosen from a hash of the input) and rewritten again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>
#include <functional>
#include <iterator>
#include <utility>

#include "similarity/onnx_graph.h"
#include "similarity/onnx_rewrite.h"

namespace {

using namespace tarvilo::similarity;

bool same_graph(const onnx::Model& a, const onnx::Model& b) {
  if (a.nodes.size() != b.nodes.size() || a.initializers.size() != b.initializers.size() ||
      a.inputs.size() != b.inputs.size() || a.outputs.size() != b.outputs.size() || a.opset != b.opset)
    return false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const auto& x = a.nodes[i];
    const auto& y = b.nodes[i];
    if (x.op != y.op || x.inputs != y.inputs || x.outputs != y.outputs || x.attributes.size() != y.attributes.size())
      return false;
  }
  for (size_t i = 0; i < a.initializers.size(); ++i) {
    const auto& x = a.initializers[i];
    const auto& y = b.initializers[i];
    if (x.name != y.name || x.type != y.type || x.dims != y.dims || x.raw != y.raw) return false;
  }
  return true;
}

void check_rewritten(std::string_view bytes) {
  auto model = onnx::parse_model(bytes);
  if (!model || model->outputs.size() != 1) std::abort();
  for (const auto& node : model->nodes)
    if (node.op == "Shape" || node.op == "Constant" || node.op == "LayerNormalization") std::abort();
}

void rewrite_at_two_sizes(std::string_view bytes) {
  // The square input and a wide one with a partial last patch.
  for (auto [width, height] : {std::pair{224u, 224u}, std::pair{266u, 224u}}) {
    if (auto rewritten = prepare_model_for_input(bytes, width, height)) check_rewritten(*rewritten);
  }
}

int64_t edge_int(std::mt19937_64& rng) {
  static const int64_t values[] = {-1, 0, 1, 2, 3, 4, -2, 255, 1 << 20, std::numeric_limits<int32_t>::max(),
                                   std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  return values[rng() % std::size(values)];
}

float edge_float(std::mt19937_64& rng) {
  static const float values[] = {0.f, -1.f, 1e30f, -1e30f, 1e-30f, std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), 0.5f};
  return values[rng() % std::size(values)];
}

void damage(onnx::Model& m, std::mt19937_64& rng) {
  if (m.nodes.empty()) return;
  onnx::Node& n = m.nodes[rng() % m.nodes.size()];
  switch (rng() % 6) {
    case 0: {  // rewire an input to another node's output
      const onnx::Node& other = m.nodes[rng() % m.nodes.size()];
      if (!n.inputs.empty() && !other.outputs.empty()) n.inputs[rng() % n.inputs.size()] = other.outputs[0];
      break;
    }
    case 1:  // an operator where another was
      n.op = m.nodes[rng() % m.nodes.size()].op;
      break;
    case 2:
      if (!n.inputs.empty()) n.inputs.erase(n.inputs.begin() + ptrdiff_t(rng() % n.inputs.size()));
      break;
    case 3:
      for (auto& a : n.attributes) {
        a.raw.clear();  // written from the fields below
        a.i = edge_int(rng);
        a.f = edge_float(rng);
        if (!a.ints.empty()) a.ints[rng() % a.ints.size()] = edge_int(rng);
      }
      break;
    case 4:
      if (!m.initializers.empty()) {
        auto& t = m.initializers[rng() % m.initializers.size()];
        if (!t.dims.empty()) t.dims[rng() % t.dims.size()] = edge_int(rng);
        else t.dims.push_back(edge_int(rng));
      }
      break;
    default:
      std::swap(n, m.nodes[rng() % m.nodes.size()]);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto model = onnx::parse_model(bytes);
  if (!model) return 0;
  auto again = onnx::parse_model(onnx::serialize_model(*model));
  if (!again || !same_graph(*model, *again)) std::abort();
  rewrite_at_two_sizes(bytes);
  std::mt19937_64 rng(std::hash<std::string_view>{}(bytes));
  for (unsigned k = 1 + unsigned(rng() % 3); k-- > 0;) damage(*model, rng);
  rewrite_at_two_sizes(onnx::serialize_model(*model));
  return 0;
}
