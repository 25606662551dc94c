// Internal side of the colour map: the process-wide map that vxtof_init creates.
#pragma once

#include <vxtof/cmap.h>

namespace vxtof {

// Entries of the shared map.
constexpr int32_t kSharedCmapEntries = 30000;

// The shared colour map (empty before vxtof_init and after vxtof_uninit). Unlocked.
vx_cmap_t* shared_cmap();

}  // namespace vxtof
