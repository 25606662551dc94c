/* Captures frames from the first camera, turns each into a distance image in metres and the last
 * one into a point cloud, and prints a summary.
 *
 *   usage: capture_distance [FRAMES]        (default 10)
 *   without a camera:  vxtof-virtual ./capture_distance 10
 *
 * Build: cc capture_distance.c $(pkg-config --cflags --libs vxtof) -o capture_distance
 * The library writes its log file and the camera's calibration files into the working
 * directory. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vxtof/vxtof.h>

/* Distances above this are pixel codes (65.3, 65.4, 65.5 m), not measurements. */
#define MAX_DISTANCE_M 60.0f

struct stats {
  double sum;
  unsigned long valid, pixels;
  float min, max;
};

static void add_image(struct stats *s, const float *d, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    ++s->pixels;
    if (!(d[i] > 0.0f && d[i] < MAX_DISTANCE_M)) continue;
    if (s->valid == 0 || d[i] < s->min) s->min = d[i];
    if (s->valid == 0 || d[i] > s->max) s->max = d[i];
    s->sum += d[i];
    ++s->valid;
  }
}

static int parse_count(const char *text, long *out) {
  char *end = NULL;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1 || v > 100000) return 0;
  *out = v;
  return 1;
}

int main(int argc, char **argv) {
  long frames_wanted = 10;
  if (argc > 2 || (argc == 2 && !parse_count(argv[1], &frames_wanted))) {
    fprintf(stderr, "usage: %s [FRAMES]   (1 to 100000, default 10)\n", argv[0]);
    return 2;
  }

  vxtof_init(NULL); /* console messages at WRN and above, log file in the working directory */
  vxtof_dev_t found[8];
  if (vxtof_dev_list(found, 8) == 0) {
    fprintf(stderr, "no camera found\n");
    vxtof_uninit();
    return 3;
  }
  vxtof_dev_t *dev = vxtof_dev_open(NULL); /* the first camera that opens */
  if (!dev) {
    fprintf(stderr, "cannot open the camera (see the messages above)\n");
    vxtof_uninit();
    return 1;
  }
  printf("camera: %s at bus %03u port %03u\n", dev->product, dev->bus, dev->port);

  int rc = 1;
  uint8_t *raw = malloc(VXTOF_CAP_SCRATCH_SIZE);
  float *dist = NULL, *points = NULL;
  uint32_t width = 0, height = 0, n = 0;
  struct stats st;
  memset(&st, 0, sizeof st);
  long frames = 0;
  if (!raw) {
    fprintf(stderr, "out of memory\n");
    goto out;
  }
  if (!vxtof_cap_start(dev)) {
    fprintf(stderr, "the camera did not start capturing\n");
    goto out;
  }
  for (; frames < frames_wanted; ++frames) {
    vxtof_frame_info_t info;
    int32_t got = vxtof_cap_get_frames(dev, 1, raw, VXTOF_CAP_SCRATCH_SIZE, &info);
    if (got != 1) {
      fprintf(stderr, "capture failed: %s\n", got < 0 ? vxtof_error_name(got) : "no frame arrived");
      break;
    }
    if (!dist) { /* the image size is known with the first frame */
      width = info.width;
      height = info.height;
      n = width * height;
      dist = malloc(sizeof(float) * n);
      points = malloc(sizeof(float) * 3 * n);
      if (n == 0 || !dist || !points) {
        fprintf(stderr, "cannot hold a %ux%u image\n", width, height);
        break;
      }
    } else if (info.width != width || info.height != height) {
      fprintf(stderr, "frame %ld: the image size changed to %ux%u\n", frames, info.width,
              info.height);
      break;
    }
    if (vxtof_frame_get_distance(dev, dist, n, raw, info.frame_size, &info) != n) {
      fprintf(stderr, "frame %ld: no distance image (see the messages above)\n", frames);
      break;
    }
    add_image(&st, dist, n);
  }
  vxtof_cap_stop(dev);

  if (frames == frames_wanted) {
    /* The last frame as a point cloud, with the lens the camera's driver knows for its size. */
    uint32_t count = vxtof_frame_get_pcl(dev, points, 3 * n, dist, n, width, height, NULL);
    double cx = 0, cy = 0, cz = 0;
    for (uint32_t i = 0; i < count; ++i) {
      cx += points[3 * i];
      cy += points[3 * i + 1];
      cz += points[3 * i + 2];
    }
    if (count) {
      cx /= count;
      cy /= count;
      cz /= count;
    }
    printf("frames:      %ld of %ux%u pixels\n", frames, width, height);
    printf("valid:       %.1f %% of the pixels\n", st.pixels ? 100.0 * st.valid / st.pixels : 0.0);
    if (st.valid) {
      printf("distance:    mean %.3f m, min %.3f m, max %.3f m\n", st.sum / st.valid, st.min,
             st.max);
    }
    printf("point cloud: %u points, centroid (%.3f, %.3f, %.3f) m\n", count, cx, cy, cz);
    rc = count > 0 && st.valid > 0 ? 0 : 1;
    if (rc) fprintf(stderr, "no valid distances in the frames\n");
  }

out:
  free(points);
  free(dist);
  free(raw);
  vxtof_dev_close(dev);
  vxtof_uninit();
  return rc;
}
