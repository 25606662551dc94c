// Facade internals for tests: the DCS count it keeps and its reset.
#pragma once

namespace vxtof {

// DCS images per frame as the facade derived it from pi delay and dual MGX.
int api_dcs_count();
// Back to the values before the first start-up.
void api_reset();

}  // namespace vxtof
