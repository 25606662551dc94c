// Internal side of the image files: the header parser and the size limit a loaded header must
// respect.
#pragma once

#include <vxtof/imgfile.h>

#include <cstdint>
#include <string_view>

namespace vxtof {

// A loaded header may announce at most this many samples per image.
constexpr int64_t kMaxImageSamples = int64_t{1} << 28;

// Matches text against a pattern of literal characters and two "%d" fields, the way the
// formatted-input conversion does (blanks skipped before a number, optional sign, trailing text
// ignored). A number that does not fit in 32 bits does not match. True when both numbers were
// read.
bool scan_header(std::string_view text, std::string_view pattern, int32_t* a, int32_t* b);

// Forgets the sizes of the last distance and gray headers, as at process start.
void reset_image_reading_state();

}  // namespace vxtof
