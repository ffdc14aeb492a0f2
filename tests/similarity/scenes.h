// Generated photographs for the similarity tests and benchmark: a scene is
// a sky-to-ground gradient with coloured shapes and sensor-like noise, fixed
// by its seed, drawn at any size. A burst is the same scene shot again with
// the camera moved a little, another exposure or another noise.
#pragma once
#include <cstdint>
#include <vector>

#include "imaging/codecs/image.h"

namespace tarvilo::testing {

struct SceneShot {
  double shift_x = 0;      // camera movement, as a fraction of the width
  double shift_y = 0;      // ... of the height
  double gain = 1.0;       // exposure (1.26 is +1/3 EV)
  uint32_t noise_seed = 0; // a new frame's sensor noise
  int noise = 3;           // noise amplitude in 8-bit steps
};

// 8-bit RGB.
codecs::Image render_scene(uint64_t seed, uint32_t width, uint32_t height, const SceneShot& shot = {});

// Baseline JPEG of the picture.
std::vector<uint8_t> scene_jpeg(const codecs::Image& image, int quality);

}  // namespace tarvilo::testing
