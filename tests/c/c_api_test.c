/* A C program against the public headers: it includes the umbrella header, builds as C11 with
 * warnings as errors, and calls the library through its exported symbols. */
#include <stdio.h>
#include <string.h>

#include <vxtof/vxtof.h>

static int fail(const char *what) {
  fprintf(stderr, "c api: %s\n", what);
  return 1;
}

int main(void) {
  vxtof_frame_info_t info;
  float dist[4] = {0.5f, 1.0f, 2.0f, 65.3f};
  uint8_t rgb[4 * 3];
  memset(&info, 0, sizeof info);
  if (sizeof(vxtof_param_item_t) != 24 || sizeof(vxtof_frame_info_t) != 20) return fail("record sizes");

  vxtof_init("c_api_test.log");
  if (strcmp(vxtof_path_get(), "./") != 0) return fail("default path prefix");
  if (strcmp(vxtof_error_name(VXTOF_ERR_CAP_STALL), "VXTOF_ERR_CAP_STALL") != 0) return fail("error name");
  if (strcmp(vxtof_error_name(100), "**UNKNOWN**") != 0) return fail("unknown error name");
  if (vxtof_cmap_float(rgb, sizeof rgb, dist, 4, VXTOF_CMAP_RGB, 0.0f, 3.0f) != 4) return fail("colour map");
  if (vxtof_drv_find(NULL) != NULL) return fail("driver lookup without a device");
  vxtof_uninit();
  printf("c api ok\n");
  return 0;
}
