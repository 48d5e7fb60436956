// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A level meter's arithmetic apart from any toolkit: the level it holds from tick to tick and how many
// pixels of it that level lights. Both windows draw their meters from these.
#include <cstdint>

namespace hibarune {

// One meter channel at a tick: an instant rise to a louder peak, otherwise a 5 % fall. Both results
// are computed in extended precision and stored as 32-bit floats.
float NextLevel(float held, std::int32_t peak);

// The lit height in pixels of a meter `height` pixels tall showing `level`, rounded toward zero.
int LitHeight(int height, float level);

}  // namespace hibarune
