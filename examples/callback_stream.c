/* Streams frames through the frame-ready callback until Ctrl-C (or FRAMES frames), reports capture
 * errors through the error callback, then stops cleanly and prints what arrived.
 *
 *   usage: callback_stream [FRAMES]         (default: until Ctrl-C)
 *   without a camera:  vxtof-virtual ./callback_stream
 *
 * The callbacks run in the thread that calls vxtof_cap_wait, here the main thread, so they may
 * use the device and plain variables freely. */
#define _POSIX_C_SOURCE 200809L /* sigaction */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vxtof/vxtof.h>

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

/* What the callbacks share with main. */
static struct {
  long frames, wanted, errors;
  int32_t fatal; /* the error that ended the capture, 0 when none */
  float *dist;
  uint32_t dist_len;
} g;

static void on_frame(vxtof_dev_t *dev, vxtof_frame_t *frame) {
  if (g_stop) return; /* frames still delivered after the stop request are left alone */
  const vxtof_frame_info_t *info = &frame->frame_info;
  uint32_t n = info->width * info->height;
  if (n > g.dist_len) {
    float *p = realloc(g.dist, sizeof(float) * n);
    if (!p) return;
    g.dist = p;
    g.dist_len = n;
  }
  ++g.frames;
  /* The frame data is valid only during this call: decode it now. */
  if (vxtof_frame_get_distance(dev, g.dist, n, frame->frame_data, info->frame_size, info) == n) {
    float centre = g.dist[(info->height / 2) * info->width + info->width / 2];
    printf("frame %5u  %ux%u  centre %.3f m\n", info->frame_idx, info->width, info->height,
           centre);
  } else {
    printf("frame %5u  not decoded\n", info->frame_idx);
  }
  fflush(stdout);
  if (g.wanted && g.frames >= g.wanted) g_stop = 1;
}

/* Returns 1 to go on capturing, 0 to stop. A discarded frame is worth a note; anything else ends
 * the capture. */
static uint8_t on_error(vxtof_dev_t *dev, int32_t code, uint32_t arg) {
  (void)dev;
  ++g.errors;
  fprintf(stderr, "capture error %s (%u)\n", vxtof_error_name(code), arg);
  if (code == VXTOF_ERR_CAP_FRAME_DISCARD) return 1;
  g.fatal = code;
  return 0;
}

int main(int argc, char **argv) {
  if (argc > 2 || (argc == 2 && (g.wanted = strtol(argv[1], NULL, 10)) < 1)) {
    fprintf(stderr, "usage: %s [FRAMES]   (default: until Ctrl-C)\n", argv[0]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  vxtof_init(NULL);
  vxtof_dev_t *dev = vxtof_dev_open(NULL);
  if (!dev) {
    fprintf(stderr, "cannot open a camera (see the messages above)\n");
    vxtof_uninit();
    return 3;
  }
  vxtof_cap_set_callback_on_frame_ready(dev, on_frame);
  vxtof_cap_set_callback_on_error(dev, on_error);
  int rc = 0;
  if (!vxtof_cap_start(dev)) {
    fprintf(stderr, "the camera did not start capturing\n");
    rc = 1;
  }
  /* Short waits, so that a signal is seen within a tenth of a second. */
  while (rc == 0 && !g_stop) {
    if (vxtof_cap_wait(dev, 100) == 1) break; /* capture ended: an error callback said stop */
  }
  if (vxtof_cap_stop(dev) != 1) {
    fprintf(stderr, "the camera did not confirm the stop\n");
    rc = 1;
  }
  vxtof_dev_close(dev);
  vxtof_uninit();
  free(g.dist);
  printf("stopped: %ld frames, %ld capture errors%s\n", g.frames, g.errors,
         g_stop ? "" : " (capture ended)");
  if (g.fatal) rc = 1;
  return rc;
}
