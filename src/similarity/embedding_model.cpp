/*
 * Turns a photo into a unit-length vector: it chooses an input size, filters the pixels to that
 * size, builds a normalised tensor and runs an ONNX network through OpenCV. Prepared models sit in
 * a process-wide map keyed by model and input size, and each entry lends a network to one thread
 * at a time. A run goes through plan_for, then run_plan, and embedding_from_output reduces the raw
 * output to the vector. g_paths_mutex covers where the model files lie, g_plan_mutex the map, and
 * each entry has its own lock for its idle networks.
 */
#include "similarity/embedding_model.h"

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/atomic_file.h"
#include "similarity/analysis_input.h"
#include "similarity/model_store.h"
#include "similarity/onnx_rewrite.h"

namespace tarvilo::similarity {

namespace fs = std::filesystem;

namespace {

// Version 3: the shipped feature model became a trained network; vectors of
// the earlier generated one describe nothing and must not be reused.
constexpr EmbeddingModelInfo kMobileNet{"embeddings_mobilenet_v2.json", 576, 3, "mobilenetv3_features.onnx", 32};
constexpr EmbeddingModelInfo kDino{"embeddings_dinov2_small.json", 384, 1, "dinov2_small.onnx", 14};

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

std::mutex g_paths_mutex;
std::optional<fs::path> g_resources;
// Indexed by the enum value, so a third model needs larger arrays. The flag is kept apart from the
// path because an empty path with the flag set has its own meaning: the model counts as missing.
std::optional<fs::path> g_test_paths[2];
bool g_test_path_set[2] = {false, false};

fs::path default_resources_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path() / "resources";
}

// ---- resizing: separable triangle filter over float RGB samples ----

struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // count[i] weights per output, at stride `stride`
  uint32_t stride = 0;
};

// When shrinking the triangle's support widens with the reduction, so every
// source pixel contributes (a box-like average rather than point sampling).
Taps triangle_taps(uint32_t src, uint32_t dst) {
  // Halving 448 samples to 224 gives scale 2, support 2 and stride 6. Output 0 is centred at 1.0
  // and reads samples 0 to 2 with raw weights 0.75, 0.75 and 0.25, which become about 0.43, 0.43
  // and 0.14 once divided by their sum 1.75.
  Taps t;
  const double scale = double(src) / dst;
  const double support = std::max(1.0, scale);
  t.stride = uint32_t(std::ceil(support * 2)) + 2;
  t.first.resize(dst);
  t.count.resize(dst);
  t.weights.assign(size_t(dst) * t.stride, 0.0f);
  for (uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * scale;
    const int64_t lo = std::max<int64_t>(0, int64_t(std::floor(centre - support)));
    const int64_t hi = std::min<int64_t>(src, int64_t(std::ceil(centre + support)));
    double sum = 0;
    std::vector<double> w;
    for (int64_t s = lo; s < hi; ++s) {
      const double d = std::abs((s + 0.5 - centre) / support);
      w.push_back(std::max(0.0, 1.0 - d));
      sum += w.back();
    }
    const uint32_t n = uint32_t(std::min<size_t>(w.size(), t.stride));
    t.first[i] = uint32_t(lo);
    t.count[i] = n;
    // Dividing by the sum keeps brightness constant at the borders, where the window is cut off
    // and the raw weights add up to less.
    for (uint32_t k = 0; k < n; ++k) t.weights[size_t(i) * t.stride + k] = float(sum > 0 ? w[k] / sum : 0);
  }
  return t;
}

// The sample of channel c (0..2) of pixel p on the 0..255 scale: grey
// replicated, alpha dropped, 16-bit samples scaled down.
template <bool Wide>
float sample_at(const codecs::Image& image, size_t p, int c) {
  // One or two channels mean grey with optional alpha, so c is ignored and the pixel's first
  // sample serves all three colours; a fourth channel is never read. A 16-bit sample of 65535 maps
  // to 255.
  const uint8_t ch = image.channels;
  const size_t k = p * ch + (ch >= 3 ? size_t(c) : 0);
  if constexpr (Wide) return float(image.samples16()[k]) * (255.0f / 65535.0f);
  return float(image.pixels[k]);
}

// Adds w times source row y (as RGB floats) into acc.
template <bool Wide>
void add_row(const codecs::Image& image, uint32_t y, float w, std::vector<float>& acc) {
  const size_t row = size_t(y) * image.width;
  if (!Wide && image.channels == 3) {
    const uint8_t* p = &image.pixels[row * 3];
    for (size_t i = 0; i < acc.size(); ++i) acc[i] += w * float(p[i]);
    return;
  }
  for (uint32_t x = 0; x < image.width; ++x)
    for (int c = 0; c < 3; ++c) acc[size_t(x) * 3 + c] += w * sample_at<Wide>(image, row + x, c);
}

// Vertical pass first, a whole row at a time along memory, so only the
// output rows go through the horizontal pass.
std::vector<uint8_t> resize_rgb8(const codecs::Image& image, InputSize size) {
  const uint32_t dw = size.width, dh = size.height;
  const Taps tx = triangle_taps(image.width, dw), ty = triangle_taps(image.height, dh);
  std::vector<uint8_t> out(size_t(dw) * dh * 3);
  std::vector<float> acc(size_t(image.width) * 3);
  for (uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wy = &ty.weights[size_t(y) * ty.stride];
    for (uint32_t k = 0; k < ty.count[y]; ++k) {
      if (image.bit_depth == 16)
        add_row<true>(image, ty.first[y] + k, wy[k], acc);
      else
        add_row<false>(image, ty.first[y] + k, wy[k], acc);
    }
    uint8_t* dst = &out[size_t(y) * dw * 3];
    for (uint32_t x = 0; x < dw; ++x) {
      float sum[3] = {0, 0, 0};
      const float* wx = &tx.weights[size_t(x) * tx.stride];
      const float* src = &acc[size_t(tx.first[x]) * 3];
      for (uint32_t k = 0; k < tx.count[x]; ++k, src += 3) {
        sum[0] += wx[k] * src[0];
        sum[1] += wx[k] * src[1];
        sum[2] += wx[k] * src[2];
      }
      for (int c = 0; c < 3; ++c) dst[x * 3 + c] = uint8_t(std::clamp(sum[c] + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

// ---- prepared models ----

// OpenCV's Net keeps its buffers inside and is not safe to run from two
// threads at once, so a key holds the model bytes and one network per thread
// that needs it; a network goes back to the key's idle list after a run.
struct PlanSet {
  // Written only before the set enters the map and read-only afterwards, which is why run_plan may
  // read it without the mutex. The mutex guards idle and built; built counts networks ever
  // created, so one dropped after an exception stays counted.
  std::vector<uchar> bytes;
  std::mutex mutex;
  std::vector<std::unique_ptr<cv::dnn::Net>> idle;
  size_t built = 0;
};
using PlanKey = std::tuple<uint8_t, uint32_t, uint32_t>;

std::mutex g_plan_mutex;
std::map<PlanKey, std::shared_ptr<PlanSet>>& plan_map() {
  // Allocated once and never freed, so no destructor at program exit can remove the map under a
  // thread that still uses it. Callers hold g_plan_mutex.
  static auto* map = new std::map<PlanKey, std::shared_ptr<PlanSet>>();
  return *map;
}

void engine_setup() {
  static std::once_flag once;
  // Parallelism comes from the analysis pool; OpenCV's own threads would
  // only oversubscribe the cores.
  std::call_once(once, [] { cv::setNumThreads(1); });
}

std::unique_ptr<cv::dnn::Net> build_network(const std::vector<uchar>& bytes, InputSize size) {
  try {
    auto net = std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(bytes));
    net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    (void)size;  // OpenCV sizes its buffers for the input the first run gets
    return net;
  } catch (const cv::Exception&) {
    return nullptr;
  }
}

// Looks the key up and prepares it under the cache lock when missing, so a
// model file is read and checked once per key; nothing is cached on failure.
std::shared_ptr<PlanSet> plan_for(EmbeddingModel model, InputSize size) {
  engine_setup();
  const PlanKey key{uint8_t(model), size.width, size.height};
  // The lock stays held through reading, rewriting and the first build, so two threads asking for
  // the same new key do not prepare it twice; a thread wanting another key waits too.
  std::lock_guard lock(g_plan_mutex);
  auto& map = plan_map();
  if (auto it = map.find(key); it != map.end()) return it->second;
  auto file = model_path(model);
  if (!file) return nullptr;
  auto text = read_file(*file);
  if (!text) return nullptr;
  auto set = std::make_shared<PlanSet>();
  if (model == EmbeddingModel::DinoV2Small) {
    // The export sizes its position embedding and heads from the input at run
    // time, which OpenCV cannot; the file is rewritten for this size.
    auto prepared = prepare_model_for_input(*text, size.width, size.height);
    if (!prepared) return nullptr;
    set->bytes.assign(prepared->begin(), prepared->end());
  } else {
    set->bytes.assign(text->begin(), text->end());
  }
  // Building one network proves that the bytes load before the key is cached. The work is not
  // wasted: the network goes to the idle list and serves the first run.
  auto first = build_network(set->bytes, size);
  if (!first) return nullptr;
  set->idle.push_back(std::move(first));
  set->built = 1;
  map.emplace(key, set);
  return set;
}

std::optional<ModelOutput> run_plan(PlanSet& set, InputSize size, std::vector<float>& tensor) {
  std::unique_ptr<cv::dnn::Net> net;
  {
    std::lock_guard lock(set.mutex);
    if (!set.idle.empty()) {
      net = std::move(set.idle.back());
      set.idle.pop_back();
    }
  }
  if (!net) {
    net = build_network(set.bytes, size);
    if (!net) return std::nullopt;
    std::lock_guard lock(set.mutex);
    ++set.built;
  }
  std::optional<ModelOutput> out;
  try {
    const int shape[4] = {1, 3, int(size.height), int(size.width)};
    // The Mat wraps the tensor's memory without copying it or checking its length, so the vector
    // must hold 3 * height * width floats and outlive the run. The order is batch, channel,
    // height, width.
    cv::Mat input(4, shape, CV_32F, tensor.data());
    net->setInput(input);
    cv::Mat result = net->forward();
    if (result.type() == CV_32F && result.isContinuous()) {
      ModelOutput o;
      o.shape.assign(result.size.p, result.size.p + result.dims);
      const float* p = result.ptr<float>();
      // The values are copied out before the network returns to the idle list, because the Mat may
      // share the network's buffers and the next run would overwrite them. A result of another
      // type or a non-continuous one leaves out empty, yet the network is still reused.
      o.values.assign(p, p + result.total());
      out = std::move(o);
    }
  } catch (const cv::Exception&) {
    // A network that failed may hold a half-run state: drop it.
    return std::nullopt;
  }
  std::lock_guard lock(set.mutex);
  set.idle.push_back(std::move(net));
  return out;
}

}  // namespace

const EmbeddingModelInfo& model_info(EmbeddingModel model) {
  return model == EmbeddingModel::MobileNetV3 ? kMobileNet : kDino;
}

// A 4000 x 3000 photo gives r = 298.67: MobileNetV3 rounds to 9 * 32 = 288 and DINOv2 to 21 * 14 =
// 294, both by 224. A 6000 x 1000 panorama gives 1344, is capped at 448 and so gets squeezed. Both
// bounds are multiples of 32 and of 14, so clamping keeps the multiple.
InputSize model_input_size(EmbeddingModel model, uint32_t width, uint32_t height) {
  const uint32_t s = std::max<uint32_t>(1, std::min(width, height));
  const uint32_t l = std::max<uint32_t>(1, std::max(width, height));
  const float r = float(l) * float(kModelShortSide) / float(s);
  uint32_t side = 0;
  if (model == EmbeddingModel::MobileNetV3)
    side = uint32_t(std::lround(r * 0.03125f)) * 32;
  else
    side = uint32_t(std::lround(r / 14.0f)) * 14;
  side = std::min(std::max(side, kModelShortSide), kModelLongSideMax);
  if (width < height) return {kModelShortSide, side};
  return {side, kModelShortSide};
}

// A 4000 x 3000 JPEG with a 288 x 224 input needs at least 576 x 448: one eighth gives 500 x 375,
// too small, and two eighths give 1000 x 750, so the answer is 2. A photo too small for the
// reductions tried is decoded in full, at 8.
unsigned model_jpeg_eighths(EmbeddingModel model, uint32_t width, uint32_t height) {
  const InputSize input = model_input_size(model, width, height);
  for (unsigned eighths : {1u, 2u, 4u}) {
    // libjpeg rounds scaled sizes up.
    const uint64_t w = (uint64_t(width) * eighths + 7) / 8, h = (uint64_t(height) * eighths + 7) / 8;
    if (w >= 2ull * input.width && h >= 2ull * input.height) return eighths;
  }
  return 8;
}

std::vector<float> model_input_tensor(const codecs::Image& image, InputSize size) {
  const std::vector<uint8_t> rgb = resize_rgb8(image, size);
  const size_t plane = size_t(size.width) * size.height;
  std::vector<float> tensor(plane * 3, 0.0f);
  for (size_t p = 0; p < plane; ++p)
    for (size_t c = 0; c < 3; ++c) tensor[c * plane + p] = (float(rgb[p * 3 + c]) / 255.0f - kMean[c]) / kStd[c];
  return tensor;
}

void normalise_in_place(std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  if (norm > 1e-9f)
    for (float& x : v) x /= norm;
}

std::optional<std::vector<float>> embedding_from_output(EmbeddingModel model, const std::vector<int>& shape,
                                                        const std::vector<float>& values) {
  std::vector<float> v;
  if (model == EmbeddingModel::MobileNetV3) {
    if (values.size() != kMobileNet.embedding_dim) return std::nullopt;
    v = values;
  } else {
    if (shape.size() != 3 || shape[1] < 2 || shape[2] <= 0) return std::nullopt;
    const size_t t = size_t(shape[1]), d = size_t(shape[2]);
    if (d != kDino.embedding_dim) return std::nullopt;
    v.assign(d, 0.0f);
    const size_t vectors = values.size() / d;
    // Starts at 1 to leave out the class token in row 0. The output is [batch, tokens, dim]; with
    // the batch of one that run_plan feeds, the rows summed number t - 1, the divisor below.
    for (size_t k = 1; k < vectors; ++k)
      for (size_t e = 0; e < d; ++e) v[e] += values[k * d + e];
    for (float& x : v) x /= float(t - 1);
  }
  normalise_in_place(v);
  return v;
}

void set_model_resources_folder(const fs::path& folder) {
  std::lock_guard lock(g_paths_mutex);
  // The first call wins; later ones change nothing.
  if (!g_resources) g_resources = folder;
}

// The path matters only while a key is being prepared: plan_for returns a cached key without
// looking at the file, so release_model_plans must be called before a new path affects sizes
// already used.
void set_model_path_for_tests(EmbeddingModel model, std::optional<fs::path> path) {
  std::lock_guard lock(g_paths_mutex);
  g_test_paths[uint8_t(model)] = std::move(path);
  g_test_path_set[uint8_t(model)] = true;
}

void reset_model_paths_for_tests() {
  std::lock_guard lock(g_paths_mutex);
  g_test_path_set[0] = g_test_path_set[1] = false;
}

std::optional<fs::path> model_path(EmbeddingModel model) {
  fs::path file;
  {
    std::lock_guard lock(g_paths_mutex);
    if (g_test_path_set[uint8_t(model)]) {
      if (!g_test_paths[uint8_t(model)]) return std::nullopt;
      file = *g_test_paths[uint8_t(model)];
    } else if (model == EmbeddingModel::DinoV2Small) {
      // This lookup runs with g_paths_mutex held, and std::mutex is not recursive, so it must not
      // call back into functions here that take the lock.
      return find_downloaded_model(dinov2_small_spec());
    } else {
      file = (g_resources ? *g_resources : default_resources_folder()) / kMobileNet.model_file;
    }
  }
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec || !fs::exists(file, ec)) return std::nullopt;
  return file;
}

std::optional<std::vector<float>> embed_image(EmbeddingModel model, const codecs::Image& image) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  const InputSize size = model_input_size(model, image.width, image.height);
  std::vector<float> tensor = model_input_tensor(image, size);
  auto plan = plan_for(model, size);
  if (!plan) return std::nullopt;
  auto out = run_plan(*plan, size, tensor);
  if (!out) return std::nullopt;
  return embedding_from_output(model, out->shape, out->values);
}

std::optional<std::vector<float>> run_embedding_model(EmbeddingModel model, const fs::path& path,
                                                      AnalysisContext& context, const ProgressReporter& reporter) {
  auto image = decode_for_analysis(path, context, [model](uint32_t width, uint32_t height) {
    return model_jpeg_eighths(model, width, height);
  });
  if (!image || reporter.cancelled()) return std::nullopt;
  const InputSize size = model_input_size(model, image->width, image->height);
  std::vector<float> tensor = model_input_tensor(*image, size);
  // Frees the decoded pixels before the network runs, which lowers peak memory when several
  // threads work at once; only the tensor is needed from here. A cancel is noticed between steps,
  // not inside a forward pass.
  image.reset();
  auto plan = plan_for(model, size);
  if (!plan || reporter.cancelled()) return std::nullopt;
  auto out = run_plan(*plan, size, tensor);
  if (!out) return std::nullopt;
  return embedding_from_output(model, out->shape, out->values);
}

std::optional<ModelOutput> run_model_tensor(EmbeddingModel model, InputSize size, std::vector<float>& tensor) {
  if (tensor.size() != size_t(size.width) * size.height * 3) return std::nullopt;
  auto plan = plan_for(model, size);
  if (!plan) return std::nullopt;
  return run_plan(*plan, size, tensor);
}

void release_model_plans(EmbeddingModel model) {
  std::lock_guard lock(g_plan_mutex);
  // A run in progress still holds its shared pointer, so its set lives until that run ends; the
  // next plan_for call reads the file again.
  std::erase_if(plan_map(), [&](const auto& kv) { return std::get<0>(kv.first) == uint8_t(model); });
}

PlanCacheStats plan_cache_stats(EmbeddingModel model) {
  std::lock_guard lock(g_plan_mutex);
  PlanCacheStats s;
  for (const auto& [key, set] : plan_map()) {
    if (std::get<0>(key) != uint8_t(model)) continue;
    ++s.keys;
    std::lock_guard inner(set->mutex);
    s.networks += set->built;
  }
  return s;
}

}  // namespace tarvilo::similarity
