// One photo turned into an embedding: decoding at a reduced size, the input
// size of each model, the normalised input tensor, the model run on OpenCV's
// DNN engine and the unit-length vector taken from its output.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "imaging/codecs/image.h"
#include "imaging/sibling_jpeg.h"
#include "similarity/core.h"

namespace tarvilo::similarity {

enum class EmbeddingModel : uint8_t { MobileNetV3 = 0, DinoV2Small = 1 };

struct EmbeddingModelInfo {
  std::string_view cache_file;    // per-folder cache in the data folder
  uint32_t embedding_dim;         // vector length
  uint32_t preprocess_version;    // bumps invalidate cached vectors
  std::string_view model_file;    // file name of the ONNX model
  uint32_t side_multiple;         // the longer input side is a multiple of this
};
const EmbeddingModelInfo& model_info(EmbeddingModel model);

inline constexpr uint32_t kModelDecodeTarget = 1024;  // the former JPEG DCT scale target
inline constexpr uint32_t kModelShortSide = 224;
inline constexpr uint32_t kModelLongSideMax = 448;

struct InputSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const InputSize&) const = default;
};
// The shorter side becomes 224; the longer keeps the aspect ratio, rounded
// to the model's multiple and kept within 224..448.
InputSize model_input_size(EmbeddingModel model, uint32_t width, uint32_t height);

// The DCT scale (eighths) a JPEG of width x height is decoded at: the
// smallest that still leaves at least twice the model input along each side,
// so the triangle filter still averages over every input pixel.
unsigned model_jpeg_eighths(EmbeddingModel model, uint32_t width, uint32_t height);

// Planar RGB floats [1, 3, H, W] with ImageNet normalisation, from the image
// resized to exactly `size` with a triangle filter.
std::vector<float> model_input_tensor(const codecs::Image& image, InputSize size);

// The vector of a model's output 0 (its shape and values in row-major order):
// all 576 values, or the mean of the token vectors after the class token;
// L2-normalised. Nothing for a shape or length the model cannot give.
std::optional<std::vector<float>> embedding_from_output(EmbeddingModel model, const std::vector<int>& shape,
                                                        const std::vector<float>& values);
// Divides by the norm unless it is at most 1e-9.
void normalise_in_place(std::vector<float>& v);

// The model file of a model, when present (the shipped feature model in the
// resources folder, the downloaded model in the models folder).
std::optional<std::filesystem::path> model_path(EmbeddingModel model);
// Records where the shipped model lies (set-up: the application's resources
// folder). Before that the folder of the executable's "resources" is used.
void set_model_resources_folder(const std::filesystem::path& folder);
// Tests point the shipped or downloaded model at a file of their own.
// (nullopt: no model file); reset returns both to the program's lookup.
void set_model_path_for_tests(EmbeddingModel model, std::optional<std::filesystem::path> path);
void reset_model_paths_for_tests();

// The embedding of one photo, or nothing on any failure or a cancel.
std::optional<std::vector<float>> run_embedding_model(EmbeddingModel model, const std::filesystem::path& path,
                                                      AnalysisContext& context, const ProgressReporter& reporter);
// The same from pixels already decoded (benchmarks and tests).
std::optional<std::vector<float>> embed_image(EmbeddingModel model, const codecs::Image& image);

// Output 0 of a model run on a tensor made for `size`, through the prepared
// model cache (tests compare it with tokens computed elsewhere).
struct ModelOutput {
  std::vector<int> shape;
  std::vector<float> values;
};
std::optional<ModelOutput> run_model_tensor(EmbeddingModel model, InputSize size, std::vector<float>& tensor);

// Drops every prepared model of `model`, so that nothing outlives the run.
void release_model_plans(EmbeddingModel model);
// Prepared (model, width, height) keys and the engine networks built for
// them (one per thread that ran the key at once).
struct PlanCacheStats {
  size_t keys = 0;
  size_t networks = 0;
};
PlanCacheStats plan_cache_stats(EmbeddingModel model);

}  // namespace tarvilo::similarity
