// Prepares an exported transformer for one input size so that OpenCV's ONNX
// importer (4.6) can run it. Exports compute sizes from the input's shape at
// run time (the patch grid, the resized position embedding, the head split);
// OpenCV needs them fixed. The rewrite fixes input 0 to [1, 3, H, W], folds
// every computation that depends only on constants and shapes (the position
// embedding is resized here, once), spells out the operators the importer
// lacks in ones it has (LayerNormalization; products with a per-channel
// vector over three dimensions) and keeps only what output 0 needs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvilo::similarity {

// The model file's bytes rewritten for an input of width x height.
Result<std::string> prepare_model_for_input(std::string_view model_bytes, uint32_t width, uint32_t height);

}  // namespace tarvilo::similarity
