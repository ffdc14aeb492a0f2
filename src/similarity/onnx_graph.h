// A small reader and writer of ONNX model files (their protobuf wire form):
// the graph's nodes, initialisers, inputs and outputs as plain records, and
// every other part of the model kept as the bytes it came in.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvilo::similarity::onnx {

// TensorProto.DataType values the rewrite meets.
enum ElementType : int32_t { kFloat = 1, kUint8 = 2, kInt8 = 3, kInt32 = 6, kInt64 = 7, kBool = 9, kDouble = 11 };

// A tensor with its data in little-endian raw form whatever field it came in.
struct Tensor {
  std::string name;
  int32_t type = kFloat;
  std::vector<int64_t> dims;
  std::string raw;
};
size_t element_count(const std::vector<int64_t>& dims);
size_t element_size(int32_t type);  // 0 for a type the rewrite cannot read
// The values of a numeric tensor as doubles (int64 values beyond 2^53 are
// never shapes, so the loss does not matter).
std::vector<double> tensor_values(const Tensor& t);
Tensor make_tensor(std::string name, int32_t type, std::vector<int64_t> dims, const std::vector<double>& values);

struct Attribute {
  std::string name;
  int32_t type = 0;  // AttributeProto.AttributeType
  float f = 0;
  int64_t i = 0;
  std::string s;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::optional<Tensor> t;
  std::string raw;  // as read; empty for attributes made here
};

struct Node {
  std::string op;
  std::string name;
  std::string domain;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Attribute> attributes;
  std::string extra;  // other NodeProto fields, as read

  const Attribute* attribute(std::string_view name) const;
  int64_t int_attribute(std::string_view name, int64_t fallback) const;
  float float_attribute(std::string_view name, float fallback) const;
  std::string string_attribute(std::string_view name, std::string_view fallback) const;
  std::optional<std::vector<int64_t>> ints_attribute(std::string_view name) const;
};

Attribute int_attribute(std::string name, int64_t value);
Attribute float_attribute(std::string name, float value);
Attribute string_attribute(std::string name, std::string value);
Attribute ints_attribute(std::string name, std::vector<int64_t> values);

// A graph input or output: element type and dimensions (-1 where symbolic).
struct ValueInfo {
  std::string name;
  int32_t type = kFloat;
  std::vector<int64_t> dims;
};

struct Model {
  std::string head;  // every ModelProto field but the graph, wire form
  std::string graph_name;
  std::vector<Node> nodes;
  std::vector<Tensor> initializers;
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
  int64_t opset = 0;  // of the default domain
};

Result<Model> parse_model(std::string_view bytes);
// The model in wire form; the graph's `value_info` entries are not written.
std::string serialize_model(const Model& model);

}  // namespace tarvilo::similarity::onnx
