// The downloadable transformer's load path: the export form (shape-driven
// position embedding, opset-17 LayerNormalization, Erf) rewritten per input
// size, run by OpenCV and compared with tokens numpy computed for the same
// weights; the rewritten graph's form; malformed files refused; the shipped
// feature model against numpy as well.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "similarity/core.h"
#include "similarity/embedding_model.h"
#include "similarity/onnx_graph.h"
#include "similarity/onnx_rewrite.h"

namespace tarvilo::testing {
namespace {

namespace fs = std::filesystem;
using similarity::EmbeddingModel;
using similarity::InputSize;

const fs::path kFixtures = fs::path(TARVILO_BINARY_DIR) / "models" / "dinov2_fixtures";
const fs::path kExport = kFixtures / "dinov2_export.onnx";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<float> floats(const fs::path& p) {
  const std::string bytes = slurp(p);
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

class ExportedTransformer : public ::testing::Test {
 protected:
  void SetUp() override { similarity::set_model_path_for_tests(EmbeddingModel::DinoV2Small, kExport); }
  void TearDown() override {
    similarity::release_model_plans(EmbeddingModel::DinoV2Small);
    similarity::reset_model_paths_for_tests();
  }
};

// The tokens match an independent computation (numpy, float64) of the same
// network, including the bicubic resize of the position grid, at square,
// landscape, portrait and odd grid sizes.
TEST_F(ExportedTransformer, TokensMatchTheReferenceComputation) {
  for (InputSize size : {InputSize{224, 224}, InputSize{448, 224}, InputSize{224, 322}, InputSize{266, 224}}) {
    const std::string tag = std::to_string(size.width) + "x" + std::to_string(size.height);
    std::vector<float> input = floats(kFixtures / ("input_" + tag + ".f32"));
    const std::vector<float> want = floats(kFixtures / ("tokens_" + tag + ".f32"));
    ASSERT_EQ(input.size(), size_t(size.width) * size.height * 3) << tag;
    const auto out = similarity::run_model_tensor(EmbeddingModel::DinoV2Small, size, input);
    ASSERT_TRUE(out) << tag;
    const int tokens = 1 + int(size.width / 14) * int(size.height / 14);
    EXPECT_EQ(out->shape, (std::vector<int>{1, tokens, 384})) << tag;
    ASSERT_EQ(out->values.size(), want.size()) << tag;
    double worst = 0;
    for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, double(std::abs(out->values[k] - want[k])));
    EXPECT_LT(worst, 1e-3) << tag;
  }
}

// The converted feature model as OpenCV runs it matches a numpy computation
// of the Keras layers as the package defines them (batch normalisation
// apart, channels last, the zero padding as written): the conversion keeps
// the trained network.
TEST(FeatureModel, OutputMatchesTheReferenceComputation) {
  similarity::set_model_path_for_tests(EmbeddingModel::MobileNetV3, fs::path(TARVILO_FEATURE_MODEL));
  std::vector<float> input = floats(kFixtures / "features_input_352x224.f32");
  const std::vector<float> want = floats(kFixtures / "features_352x224.f32");
  ASSERT_EQ(input.size(), 352u * 224 * 3);
  const auto out = similarity::run_model_tensor(EmbeddingModel::MobileNetV3, {352, 224}, input);
  similarity::release_model_plans(EmbeddingModel::MobileNetV3);
  similarity::reset_model_paths_for_tests();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->values.size(), 576u);
  ASSERT_EQ(want.size(), 576u);
  double worst = 0, largest = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    worst = std::max(worst, double(std::abs(out->values[k] - want[k])));
    largest = std::max(largest, double(std::abs(want[k])));
  }
  EXPECT_LT(worst, 1e-4 * std::max(1.0, largest)) << "largest " << largest;
}

// Every input size of the size table loads and gives [1, T, 384].
TEST_F(ExportedTransformer, EverySizeOfTheTableGivesItsTokens) {
  std::vector<InputSize> sizes;
  for (uint32_t side = 224; side <= 448; side += 14) {
    sizes.push_back({side, 224});
    if (side != 224) sizes.push_back({224, side});
  }
  ASSERT_EQ(sizes.size(), 33u);
  std::vector<std::string> failures(sizes.size());
  similarity::run_on_analysis_pool(sizes.size(), [&](size_t k) {
    const InputSize s = sizes[k];
    std::vector<float> input(size_t(s.width) * s.height * 3, 0.25f);
    const auto out = similarity::run_model_tensor(EmbeddingModel::DinoV2Small, s, input);
    const std::vector<int> want{1, 1 + int(s.width / 14) * int(s.height / 14), 384};
    if (!out || out->shape != want || out->values.size() != size_t(want[1]) * 384)
      failures[k] = std::to_string(s.width) + "x" + std::to_string(s.height);
  });
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

// What OpenCV is given: a fixed input, output 0 alone with its size, no
// shape arithmetic left and the operators it lacks spelled out.
TEST(ModelRewrite, RewrittenGraphIsFixedAndUsesOnlyImportableOperators) {
  const std::string original = slurp(kExport);
  auto before = similarity::onnx::parse_model(original);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->opset, 17);
  EXPECT_EQ(before->outputs.size(), 2u);
  auto rewritten = similarity::prepare_model_for_input(original, 238, 224);
  ASSERT_TRUE(rewritten) << rewritten.error();
  auto after = similarity::onnx::parse_model(*rewritten);
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(after->inputs.size(), 1u);
  EXPECT_EQ(after->inputs[0].dims, (std::vector<int64_t>{1, 3, 224, 238}));
  ASSERT_EQ(after->outputs.size(), 1u);
  EXPECT_EQ(after->outputs[0].name, before->outputs[0].name);
  EXPECT_EQ(after->outputs[0].dims, (std::vector<int64_t>{1, 1 + 17 * 16, 384}));
  std::set<std::string> ops;
  for (const auto& n : after->nodes) ops.insert(n.op);
  for (const char* gone : {"Constant", "Shape", "Gather", "Resize", "LayerNormalization", "Where", "Expand", "ConstantOfShape",
                           "Cast", "Slice", "Unsqueeze", "Xor", "Not", "And", "Less", "Equal"})
    EXPECT_EQ(ops.count(gone), 0u) << gone;
  // Every node input is produced by a node, an initialiser or the input.
  std::set<std::string> known{after->inputs[0].name};
  for (const auto& t : after->initializers) known.insert(t.name);
  for (const auto& n : after->nodes) {
    for (const auto& i : n.inputs) EXPECT_TRUE(i.empty() || known.count(i)) << n.op << " " << i;
    known.insert(n.outputs.begin(), n.outputs.end());
  }
}

// The position-grid resize as the rewrite folds it, against values worked
// out by hand: linear with asymmetric positions, and cubic (a = -0.75) with
// half-pixel positions and repeated edges, both from explicit sizes.
TEST(ModelRewrite, ResizeIsFoldedWithTheGraphsInterpolation) {
  namespace ox = similarity::onnx;
  struct Case {
    const char* mode;
    const char* transform;
    std::vector<float> want;
  } cases[] = {
      {"linear", "asymmetric", {0.0f, 0.5f, 1.0f, 1.0f}},
      {"cubic", "half_pixel", {-0.10546875f, 0.2265625f, 0.7734375f, 1.10546875f}},
      {"cubic", "pytorch_half_pixel", {-0.10546875f, 0.2265625f, 0.7734375f, 1.10546875f}},
  };
  for (const auto& c : cases) {
    ox::Model m;
    m.graph_name = "resize";
    m.inputs = {{"x", ox::kFloat, {1, 3, -1, -1}}};
    m.outputs = {{"y", ox::kFloat, {}}};
    m.initializers = {ox::make_tensor("grid", ox::kFloat, {1, 1, 1, 2}, {0, 1}),
                      ox::make_tensor("sizes", ox::kInt64, {4}, {1, 1, 1, 4})};
    ox::Node resize;
    resize.op = "Resize";
    resize.inputs = {"grid", "", "", "sizes"};
    resize.outputs = {"r"};
    resize.attributes = {ox::string_attribute("mode", c.mode),
                         ox::string_attribute("coordinate_transformation_mode", c.transform),
                         ox::float_attribute("cubic_coeff_a", -0.75f)};
    ox::Node add;
    add.op = "Add";
    add.inputs = {"x", "r"};
    add.outputs = {"y"};
    m.nodes = {resize, add};
    auto rewritten = similarity::prepare_model_for_input(ox::serialize_model(m), 4, 1);
    ASSERT_TRUE(rewritten) << rewritten.error();
    auto after = ox::parse_model(*rewritten);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->nodes.size(), 1u) << c.mode;
    EXPECT_EQ(after->outputs[0].dims, (std::vector<int64_t>{1, 3, 1, 4}));
    ASSERT_EQ(after->initializers.size(), 1u);
    // Added along the last axis only, so it goes in as a bias of 4 values.
    EXPECT_EQ(after->initializers[0].dims, (std::vector<int64_t>{4}));
    const auto got = ox::tensor_values(after->initializers[0]);
    ASSERT_EQ(got.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-6) << c.mode << " " << c.transform << " " << k;
  }
}

// Reading and writing keep the graph: nodes, attributes, initialisers.
TEST(ModelRewrite, WireFormRoundTrip) {
  auto model = similarity::onnx::parse_model(slurp(kExport));
  ASSERT_TRUE(model);
  auto again = similarity::onnx::parse_model(similarity::onnx::serialize_model(*model));
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->nodes.size(), model->nodes.size());
  for (size_t k = 0; k < model->nodes.size(); ++k) {
    EXPECT_EQ(again->nodes[k].op, model->nodes[k].op);
    EXPECT_EQ(again->nodes[k].inputs, model->nodes[k].inputs);
    EXPECT_EQ(again->nodes[k].attributes.size(), model->nodes[k].attributes.size());
  }
  ASSERT_EQ(again->initializers.size(), model->initializers.size());
  for (size_t k = 0; k < model->initializers.size(); ++k) EXPECT_EQ(again->initializers[k].raw, model->initializers[k].raw);
  EXPECT_EQ(again->opset, 17);
}

// Damaged files are refused with an error, never read out of bounds (the
// sanitizer build runs these), and nothing is cached for them.
TEST(ModelRewrite, DamagedFilesAreRefused) {
  const std::string original = slurp(kExport);
  const std::vector<std::string> damaged = {
      "", "not a model", original.substr(0, original.size() / 2), original.substr(0, 100),
      std::string("\x3a\xff\xff\xff\xff\x0f", 6)};
  for (const auto& bytes : damaged) EXPECT_FALSE(similarity::prepare_model_for_input(bytes, 224, 224));
  // A flipped byte among the nodes (they come first in the file, before the
  // weights) gives a model that is rewritten or refused, never a crash.
  size_t rewritten = 0;
  for (size_t at = 16; at < 11000; at += 457) {
    std::string copy = original;
    copy[at] = char(copy[at] ^ 0x5a);
    rewritten += similarity::prepare_model_for_input(copy, 224, 224).has_value();
  }
  EXPECT_GT(rewritten, 0u);  // some flips only rename a value
  // Sizes the graph cannot take (no patch fits) are refused too.
  EXPECT_FALSE(similarity::prepare_model_for_input(original, 10, 10));
}

// Graphs whose own numbers contradict each other are refused, not turned
// into a model with a tensor of the wrong size or read past their data:
// joins of tensors whose other sides differ, axis orders that repeat an axis,
// convolution sizes that overflow or divide by a zero stride.
TEST(ModelRewrite, SelfContradictingGraphsAreRefused) {
  namespace ox = similarity::onnx;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  auto graph = [](std::vector<ox::Tensor> inits, ox::Node node) {
    ox::Model m;
    m.graph_name = "damaged";
    m.inputs = {{"x", ox::kFloat, {1, 3, -1, -1}}};
    m.outputs = {{"y", ox::kFloat, {}}};
    m.initializers = std::move(inits);
    node.outputs = {node.op == "Conv" ? "y" : "c"};
    m.nodes = {node};
    if (node.op != "Conv") {
      ox::Node add;
      add.op = "Add";
      add.inputs = {"x", "c"};
      add.outputs = {"y"};
      m.nodes.push_back(add);
    }
    return ox::serialize_model(m);
  };
  auto node = [](std::string op, std::vector<std::string> inputs, std::vector<ox::Attribute> attributes) {
    ox::Node n;
    n.op = std::move(op);
    n.inputs = std::move(inputs);
    n.attributes = std::move(attributes);
    return n;
  };
  const auto a = ox::make_tensor("a", ox::kFloat, {1, 2}, {1, 2});
  const auto b = ox::make_tensor("b", ox::kFloat, {2, 2}, {1, 2, 3, 4});
  const auto w = ox::make_tensor("w", ox::kFloat, {2, 3, 1, 1}, {1, 1, 1, 1, 1, 1});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"concat of unequal sides", graph({a, b}, node("Concat", {"a", "b"}, {ox::int_attribute("axis", 1)}))},
      {"repeated transpose axis", graph({b}, node("Transpose", {"b"}, {ox::ints_attribute("perm", {0, 0})}))},
      {"transpose axis out of range", graph({b}, node("Transpose", {"b"}, {ox::ints_attribute("perm", {0, 5})}))},
      {"overflowing pads", graph({w}, node("Conv", {"x", "w"}, {ox::ints_attribute("pads", {kMin, 0, -1, 0})}))},
      {"zero stride", graph({w}, node("Conv", {"x", "w"},
                                      {ox::ints_attribute("strides", {0, 0}),
                                       ox::string_attribute("auto_pad", "SAME_UPPER")}))},
  };
  // An input of 4 x 1 adds to the joined [1, 4] where the sides agree.
  for (const auto& c : cases) EXPECT_FALSE(similarity::prepare_model_for_input(c.bytes, 4, 1)) << c.what;
  // The same graphs with consistent numbers are rewritten.
  const auto a2 = ox::make_tensor("a2", ox::kFloat, {1, 2}, {3, 4});
  auto joined = similarity::prepare_model_for_input(
      graph({a, a2}, node("Concat", {"a", "a2"}, {ox::int_attribute("axis", 1)})), 4, 1);
  EXPECT_TRUE(joined) << joined.error();
  auto convolved = similarity::prepare_model_for_input(graph({w}, node("Conv", {"x", "w"}, {})), 4, 1);
  EXPECT_TRUE(convolved) << convolved.error();
}

TEST_F(ExportedTransformer, DamagedExportGivesNothingAndCachesNothing) {
  const fs::path damaged = fs::temp_directory_path() / "tarvilo-damaged-export.onnx";
  {
    std::ofstream f(damaged, std::ios::binary);
    const std::string half = slurp(kExport).substr(0, 1 << 20);
    f << half;
  }
  similarity::set_model_path_for_tests(EmbeddingModel::DinoV2Small, damaged);
  std::vector<float> input(224 * 224 * 3, 0.0f);
  EXPECT_FALSE(similarity::run_model_tensor(EmbeddingModel::DinoV2Small, {224, 224}, input));
  EXPECT_EQ(similarity::plan_cache_stats(EmbeddingModel::DinoV2Small).keys, 0u);
  fs::remove(damaged);
}

}  // namespace
}  // namespace tarvilo::testing
