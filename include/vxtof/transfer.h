/* Firmware and data images into the camera, stored data back out: the data image actions of
 * command 0xCC, their checksum, and the write and read-back calls built on them. */
#ifndef VXTOF_TRANSFER_H
#define VXTOF_TRANSFER_H

#include <vxtof/records.h>

VXTOF_EXTERN_C_BEGIN

/* Actions of command 0xCC (the command's wValue). Records are byte arrays in the camera's
 * little-endian layout; bytes that carry no field are sent as 0.
 *
 *   info (action 0, 16 bytes, request and reply):
 *     0 type, 1 unused, 2-3 version, 4-7 size (0xFFFFFFFF: no valid data), 8-11 address, 12-15
 *   announcement (action 1, 12 bytes): 0 type, 1 zero, 2-3 version, 4-7 image size, 8-11 zero
 *   acknowledgement (action 4 reply, 13 bytes; action 5 reply, its first 9 bytes):
 *     0-3 next (the chunk the camera expects next), 4 status, 5-12 unused
 *   chunk (action 6): 0-1 CRC of the data, 2-5 data length n (1 to 1018), then n data bytes
 *   erase and download request (action 7, 13 bytes):
 *     0 type, 1-4 image size, 5-8 chunk size (1018), 9-12 zero
 *   payload request (action 17, 12 bytes): 4-7 bytes wanted; the reply is that many bytes of the
 *     stored data, continuing where the previous reply ended. */
enum {
  VXTOF_DATA_CMD = 0xCC,
  VXTOF_DATA_ACT_INFO = 0,
  VXTOF_DATA_ACT_ANNOUNCE = 1,
  VXTOF_DATA_ACT_ACK = 4,
  VXTOF_DATA_ACT_ACK_SHORT = 5,
  VXTOF_DATA_ACT_CHUNK = 6,
  VXTOF_DATA_ACT_ERASE = 7,
  VXTOF_DATA_ACT_PAYLOAD = 17
};

/* Record sizes in bytes. */
enum {
  VXTOF_DATA_INFO_LEN = 16,
  VXTOF_DATA_ANNOUNCE_LEN = 12,
  VXTOF_DATA_ACK_LEN = 13,
  VXTOF_DATA_ACK_SHORT_LEN = 9,
  VXTOF_DATA_CHUNK_HDR_LEN = 6,
  VXTOF_DATA_ERASE_LEN = 13,
  VXTOF_DATA_PAYLOAD_REQ_LEN = 12
};

/* Image chunk size (a full chunk is a 1024-byte transfer) and read-back piece size. */
enum { VXTOF_DATA_CHUNK_SIZE = 1018, VXTOF_DATA_PIECE_SIZE = 450 };

/* Acknowledgement status values. */
enum {
  VXTOF_DATA_ACK_READY = 1,     /* ready for data; next names the chunk wanted */
  VXTOF_DATA_ACK_ANNOUNCED = 3, /* announcement accepted */
  VXTOF_DATA_ACK_ERASING = 4    /* flash erase in progress */
};

/* Stored size reported for a type that holds no valid data. */
#define VXTOF_DATA_NO_DATA 0xFFFFFFFFu

/* Public calls on a device: they need an open device (otherwise -1), mark it busy for their
 * duration and block the calling thread. No other command may go to the camera meanwhile. */

/* Writes the image in file_name into the camera as data type data_type with the given version;
 * the camera must hold an older version. Firmware types 0 and 1 reset the camera and wait about
 * 20 s, types 2 and 3 wait about 7 s before returning. Returns 1, or -1 on failure. */
VXTOF_API int vxtof_firmware_upgrade(vxtof_dev_t* dev, uint8_t data_type, uint16_t version,
                                     const char* file_name);
/* The same write with the arguments in another order; reserved is not read. */
VXTOF_API int vxtof_data_download(vxtof_dev_t* dev, const char* file_name, uint8_t data_type,
                                  uint16_t version, uint32_t reserved);
/* Reads the data of one type stored in the camera into file_name (none: "calib.bin" below the
 * path prefix). The file is replaced only when every byte arrived; a failed read leaves an
 * existing file as it was.
 * Returns 1, or -1 on failure (also when the camera holds no valid data of that type). */
VXTOF_API int vxtof_data_upload(vxtof_dev_t* dev, uint8_t data_type, const char* file_name);

/* The same on an open USB session. Application thread. */

/* vxtof_bin_data_write with reserved 0. */
VXTOF_API int vxtof_ll_firmware_upgrade(vxtof_ll_dev_t* dev, uint8_t data_type, uint16_t version,
                                        const char* file_name);
/* Writes an image: version check, announcement, flash erase, checked chunks, then the reset and
 * wait of its type. reserved is not read. Returns 1, or -1 on failure. A failure during the
 * chunks leaves the camera's image partly written and the camera not reset. */
VXTOF_API int vxtof_bin_data_write(vxtof_ll_dev_t* dev, uint8_t data_type, uint16_t version,
                                   uint32_t reserved, const char* file_name);
/* Reads stored data of one type into file_name (none: "calib.bin" below the path prefix), as
 * vxtof_data_upload. Returns 1, or -1 on failure. */
VXTOF_API int vxtof_bin_data_read(vxtof_ll_dev_t* dev, uint8_t data_type, const char* file_name);

VXTOF_EXTERN_C_END

#endif
