// Fuzz target for the recording reader: any bytes as a .vxr file. The reader must refuse or
// recover without crashing, allocate only what the bytes can hold, and give every frame it lists
// either whole or with an error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "record/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rec = vxtof::record;
  rec::Reader r;
  std::string error, note;
  if (!r.open_memory(data, size, &error, &note)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (uint64_t(r.count()) * sizeof(rec::FrameHeader) > size) std::abort();
  std::vector<uint8_t> frame;
  for (uint32_t k = 0; k < r.count() && k < 64; ++k) {
    rec::FrameHeader h{};
    if (r.read(k, &h, &frame, &error)) {
      if (frame.size() != h.frame_size) std::abort();
    } else if (error.empty()) {
      std::abort();
    }
  }
  return 0;
}
