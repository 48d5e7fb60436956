// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/WindowLayout.h"

#include <stdexcept>
#include <string>

namespace hibarune {

// Scans the table linearly, comparing names by content; the returned reference points into static
// storage and never dangles.
const TLayoutEntry& LayoutOf(std::string_view name) {
  for (const TLayoutEntry& entry : WindowLayout)
    if (name == entry.Name) return entry;
  throw std::out_of_range("no designed place for " + std::string(name));
}

}  // namespace hibarune
