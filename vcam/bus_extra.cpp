// The rest of libusb-1.0's surface that an ordinary program may call, so that a preloaded bus
// never hands one of its own objects to the real library: configuration descriptors, the
// event-lock and poll-descriptor family, hot-plug and the other optional calls.
#include <libusb.h>

#include <cstdlib>
#include <new>

#include "vcam/vcam.h"

namespace {

// One allocation holds a whole configuration: the camera's vendor interface 0 with its bulk IN
// endpoint, and interface 1 without endpoints.
struct ConfigBlock {
  libusb_config_descriptor config;  // first member: the pointer handed out is the block's
  libusb_interface interfaces[2];
  libusb_interface_descriptor alt[2];
  libusb_endpoint_descriptor endpoint;
};

// Builds the whole descriptor tree in one block whose pointers refer to its own members, so it
// must not be copied and has to be released as a unit. Returns null when memory runs out.
libusb_config_descriptor* make_config(int speed) {
  // The empty braces zero the block, so fields not set below, such as the string indexes and the
  // extra pointers and lengths, read as absent.
  auto* b = new (std::nothrow) ConfigBlock{};
  if (!b) return nullptr;
  libusb_endpoint_descriptor& ep = b->endpoint;
  ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
  ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
  ep.bEndpointAddress = vcam::kBulkInEndpoint;
  ep.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
  // These are the bulk packet sizes for high speed and full speed. An unknown speed compares below
  // LIBUSB_SPEED_HIGH and so gets 64.
  ep.wMaxPacketSize = speed >= LIBUSB_SPEED_HIGH ? 512 : 64;
  for (uint8_t i = 0; i < 2; ++i) {
    libusb_interface_descriptor& a = b->alt[i];
    a.bLength = LIBUSB_DT_INTERFACE_SIZE;
    a.bDescriptorType = LIBUSB_DT_INTERFACE;
    a.bInterfaceNumber = i;
    a.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    // The count and the pointer below must agree: callers loop up to bNumEndpoints, so interface 1
    // with a count of 0 never leads them to its null pointer.
    a.bNumEndpoints = i == 0 ? 1 : 0;
    a.endpoint = i == 0 ? &b->endpoint : nullptr;
    b->interfaces[i].altsetting = &b->alt[i];
    b->interfaces[i].num_altsetting = 1;
  }
  libusb_config_descriptor& c = b->config;
  c.bLength = LIBUSB_DT_CONFIG_SIZE;
  c.bDescriptorType = LIBUSB_DT_CONFIG;
  // Counts the descriptors' size on the wire, not that of the C structs: 9 + 2 * 9 + 7 = 34 bytes.
  // It must grow with any interface or endpoint added above.
  c.wTotalLength = LIBUSB_DT_CONFIG_SIZE + 2 * LIBUSB_DT_INTERFACE_SIZE + LIBUSB_DT_ENDPOINT_SIZE;
  c.bNumInterfaces = 2;
  // libusb_get_config_descriptor_by_value accepts this same value, so the two must change
  // together.
  c.bConfigurationValue = 1;
  c.bmAttributes = 0x80;  // bus powered
  c.MaxPower = 250;       // 500 mA
  c.interface = b->interfaces;
  return &b->config;
}

}  // namespace

extern "C" {

// Each successful call allocates a fresh block, which the caller gives back through
// libusb_free_config_descriptor. On bad arguments *config is not written; when memory runs out it
// is set to null.
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    struct libusb_config_descriptor** config) {
  if (!dev || !config) return LIBUSB_ERROR_INVALID_PARAM;
  *config = make_config(libusb_get_device_speed(dev));
  return *config ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_MEM;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                             struct libusb_config_descriptor** config) {
  // Tested before the pointers, so a wrong index gives NOT_FOUND even with a null dev.
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_active_config_descriptor(dev, config);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                      struct libusb_config_descriptor** config) {
  // The value is the descriptor's bConfigurationValue, not its position: value 1 and index 0 name
  // the same configuration.
  if (value != 1) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_active_config_descriptor(dev, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  // Casting back is valid because config is the first member of ConfigBlock; deleting the block
  // frees the interfaces and the endpoint too. Null is harmless, but any other pointer must come
  // from make_config.
  delete reinterpret_cast<ConfigBlock*>(config);
}

int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle*, struct libusb_bos_descriptor**) {
  return LIBUSB_ERROR_PIPE;  // a USB 2.0 device has none
}

void LIBUSB_CALL libusb_free_bos_descriptor(struct libusb_bos_descriptor*) {}

libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }

// The context is ignored; the result is whatever libusb_get_port_numbers returns, be it a count or
// an error code.
int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path,
                                     uint8_t len) {
  return libusb_get_port_numbers(dev, path, len);
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device*, unsigned char) {
  return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle**) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int,
                                          int* transferred, unsigned int) {
  // Cleared so that a caller who reads the count without checking the result sees no data.
  if (transferred) *transferred = 0;
  return LIBUSB_ERROR_NOT_FOUND;  // the camera has no interrupt endpoint
}

int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_free_streams(libusb_device_handle*, unsigned char*, int) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

// Null is libusb's answer for device memory that is not available, on which programs fall back to
// ordinary buffers.
unsigned char* LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle*, size_t) { return nullptr; }

int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}

int LIBUSB_CALL libusb_setlocale(const char*) { return LIBUSB_SUCCESS; }

// Event locks: the bus keeps its own lock around event handling, so these have nothing to guard.
int LIBUSB_CALL libusb_try_lock_events(libusb_context*) { return 0; }
void LIBUSB_CALL libusb_lock_events(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_events(libusb_context*) {}
// Returning 1 lets a program's event loop carry on; 0 would tell it to give up the event lock.
int LIBUSB_CALL libusb_event_handling_ok(libusb_context*) { return 1; }
// With 0, a thread concludes that nobody else is handling events and does so itself instead of
// waiting for another.
int LIBUSB_CALL libusb_event_handler_active(libusb_context*) { return 0; }
void LIBUSB_CALL libusb_lock_event_waiters(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context*) {}

// Instead of sleeping until another thread handles events, the caller handles them itself for up
// to tv. The inner result is dropped and 0 returned in every case, so only the caller's own
// completion flag shows whether its transfer has ended.
int LIBUSB_CALL libusb_wait_for_event(libusb_context* ctx, struct timeval* tv) {
  libusb_handle_events_timeout(ctx, tv);
  return 0;
}

// Needs no separate locked variant, since libusb_lock_events above takes nothing.
int LIBUSB_CALL libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv) {
  return libusb_handle_events_timeout(ctx, tv);
}

// No file descriptors: a program must call the event handling functions, which wait themselves.
int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*) { return 0; }

// 0 means that no timeout is pending; the timeval is left unwritten.
int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, struct timeval*) { return 0; }

const struct libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context*) {
  // One zeroed pointer forms an empty, null-terminated list, so callers that walk it stop at once.
  // A null return would instead signal failure, which happens here only if calloc fails.
  return static_cast<const libusb_pollfd**>(std::calloc(1, sizeof(libusb_pollfd*)));
}

void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd** pollfds) {
  // Pairs with the calloc in libusb_get_pollfds; a null list is accepted.
  std::free(const_cast<libusb_pollfd**>(pollfds));
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb,
                                             libusb_pollfd_removed_cb, void*) {}

// The handle is not written, so callers must check the result before using it. As no callback is
// ever registered, the two functions below have nothing to remove or look up.
int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int,
                                                 libusb_hotplug_callback_fn, void*,
                                                 libusb_hotplug_callback_handle*) {
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context*,
                                                    libusb_hotplug_callback_handle) {}

void* LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context*, libusb_hotplug_callback_handle) {
  return nullptr;
}

}  // extern "C"
