// The library's version text, from the same numbers as the header's macros.
#include <vxtof/version.h>

#define VXTOF_STR2(x) #x
#define VXTOF_STR(x) VXTOF_STR2(x)

extern "C" const char* vxtof_version(void) {
  return VXTOF_STR(VXTOF_VERSION_MAJOR) "." VXTOF_STR(VXTOF_VERSION_MINOR) "." VXTOF_STR(
      VXTOF_VERSION_PATCH);
}
