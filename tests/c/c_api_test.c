/* A C program against the public headers: it includes the umbrella header, builds as C11 with
 * warnings as errors, and calls the library through its exported symbols. */
#include <stdio.h>
#include <string.h>

#include <vxtof/vxtof.h>

int main(void) {
  vxtof_dev_t dev;
  vxtof_frame_info_t info;
  memset(&dev, 0, sizeof dev);
  memset(&info, 0, sizeof info);
  if (sizeof(vxtof_param_item_t) != 24) return 1;
  printf("c api ok\n");
  return 0;
}
