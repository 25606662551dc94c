/* Finds a vxtof camera with plain libusb-1.0 calls, reads its product text and a few frames.
 * Runs the same against a real camera and, under scripts/vxtof-virtual, the virtual one. */
#include <libusb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define VENDOR_ID 0x111B
#define PRODUCT_ID 0x1238
#define REQ_OUT 0x22 /* class request to the endpoint, host to device */
#define REQ_IN 0xA2
#define TIMEOUT_MS 1000

/* Asks for the status of the last command; 1 when it is the expected one and done. */
static int last_command_ok(libusb_device_handle* h, uint8_t code, uint8_t value) {
  unsigned char st[63];
  for (;;) {
    if (libusb_control_transfer(h, REQ_IN, 0xB0, 0, 0, st, sizeof st, TIMEOUT_MS) != sizeof st)
      return 0;
    if (st[0] != 0xFE) break; /* busy: ask again */
  }
  if (st[1] != code || st[2] != value) return 0;
  if (st[0] == 0xFF) {
    st[62] = 0;
    fprintf(stderr, "camera: %s\n", (const char*)&st[3]);
    return 0;
  }
  return 1;
}

static int command(libusb_device_handle* h, uint8_t code, uint16_t value, unsigned char* data,
                   uint16_t len) {
  return libusb_control_transfer(h, REQ_OUT, code, value, 0, data, len, TIMEOUT_MS) == len &&
         last_command_ok(h, code, (uint8_t)value);
}

/* Reads one camera parameter (out request, then in reply) into value[18]; returns its length. */
static int param_get(libusb_device_handle* h, uint8_t id, unsigned char* value) {
  unsigned char rec[20];
  memset(rec, 0, sizeof rec);
  rec[0] = id;
  if (!command(h, 0xC0, 4, rec, sizeof rec)) return -1;
  if (libusb_control_transfer(h, REQ_IN, 0xC0, 4, 0, rec, sizeof rec, TIMEOUT_MS) != sizeof rec ||
      !last_command_ok(h, 0xC0, 4) || rec[1] > 18)
    return -1;
  memcpy(value, rec + 2, rec[1]);
  return rec[1];
}

int main(void) {
  libusb_context* ctx = NULL;
  libusb_device** list = NULL;
  libusb_device_handle* h = NULL;
  int found = 0, rc = 1;
  if (libusb_init(&ctx) != 0) {
    fprintf(stderr, "libusb_init failed\n");
    return 1;
  }
  ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n && !h; ++i) {
    struct libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (d.idVendor != VENDOR_ID || d.idProduct != PRODUCT_ID) continue;
    ++found;
    printf("camera at bus %03u port %03u address %03u, speed %d\n", libusb_get_bus_number(list[i]),
           libusb_get_port_number(list[i]), libusb_get_device_address(list[i]),
           libusb_get_device_speed(list[i]));
    if (libusb_open(list[i], &h) != 0) h = NULL;
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  if (!h) {
    fprintf(stderr, found ? "cannot open the camera\n" : "no camera found\n");
    libusb_exit(ctx);
    return 1;
  }
  if (libusb_set_configuration(h, 1) != 0 ||
      (libusb_claim_interface(h, 0) != 0 && libusb_claim_interface(h, 1) != 0)) {
    fprintf(stderr, "cannot claim the camera\n");
    goto out;
  }

  unsigned char value[19];
  memset(value, 0, sizeof value);
  if (param_get(h, 3, value) < 0) {
    fprintf(stderr, "cannot read the product text\n");
    goto out;
  }
  printf("product: %s\n", (const char*)value);

  unsigned char arg[4] = {0, 0, 0, 0}, stop = 0xC2;
  if (!command(h, 0xC2, 4, arg, sizeof arg)) {
    fprintf(stderr, "capture start refused\n");
    goto out;
  }
  static unsigned char buf[131072];
  long total = 0;
  int packets_ok = 0;
  for (int i = 0; i < 12; ++i) {
    int got = 0;
    int r = libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &got, 2000);
    if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) break;
    if (i == 0 && got >= 2 && buf[0] == 0xFB && buf[1] == 0x98) packets_ok = 1;
    total += got;
  }
  command(h, 0xC2, 5, &stop, 1);
  printf("stream: %ld bytes, %s\n", total, packets_ok ? "packet header found" : "no packet header");
  rc = total > 0 && packets_ok ? 0 : 1;

out:
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_exit(ctx);
  return rc;
}
