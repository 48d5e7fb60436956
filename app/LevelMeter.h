#pragma once
// The arithmetic of the level meters, apart from any widget: the peak of the newest sound, the level
// a meter holds from tick to tick, and how many pixels of a meter that level lights.
#include <cstdint>
#include <span>
#include <utility>

namespace hibarune {

// The largest magnitude of each channel in interleaved 16-bit stereo frames: {left, right}, 0 to 32768.
std::pair<std::int32_t, std::int32_t> StereoPeaks(std::span<const std::uint8_t> frames);

// One meter channel at a tick: an instant rise to a louder peak, otherwise a 5 % fall. Both results
// are computed in extended precision and stored as 32-bit floats.
float NextLevel(float held, std::int32_t peak);

// The lit height in pixels of a meter `height` pixels tall showing `level`, rounded toward zero.
int LitHeight(int height, float level);

}  // namespace hibarune
