/* The single data image actions of command 0xCC and their checksum, below the write and read-back
 * calls of <vxtof/transfer.h>. Outside the prefixed interface: included by <vxtof/epc.h>. */
#ifndef VXTOF_TRANSFER_ACTIONS_H
#define VXTOF_TRANSFER_ACTIONS_H

#include <vxtof/transfer.h>

VXTOF_EXTERN_C_BEGIN

/* Single actions, each half confirmed with the status of the camera's last command. */

/* Sends the record of action 1 (announcement), 4 (acknowledgement request), 7 (erase request) or
 * 6 (chunk header, followed by chunk_data of the length it names). Returns 1, or -1 for another
 * action, a missing record, a chunk length outside 1 to 1018, or a failed transfer or check. */
VXTOF_API int al_data_send_action_info(vxtof_ll_dev_t* dev, uint8_t action, const uint8_t* record,
                                       const uint8_t* chunk_data);
/* Reads the acknowledgement of action 4 (13 bytes) or 5 (9 bytes) into dst. Returns 1 with the
 * reply copied, 0 when the request phase failed, -1 when the reply phase failed; 1 without any
 * transfer for other actions. */
VXTOF_API int al_data_read_action_info(vxtof_ll_dev_t* dev, uint8_t action, uint8_t* dst);
/* Data information query: sends len bytes of record (byte 0: the type asked for) and reads the
 * reply into it. Returns 1, or 0 on failure. */
VXTOF_API int al_get_data_info(vxtof_ll_dev_t* dev, uint8_t action, uint8_t* record, uint16_t len);
/* Fetches the next len bytes of stored data into buf (len bytes). Returns 1, or 0 on failure. */
VXTOF_API int al_get_data_payload(vxtof_ll_dev_t* dev, uint8_t* buf, uint16_t len);

/* CRC-16 of the first len bytes (polynomial 0x1021, initial 0, no reflection, no final XOR);
 * 0 for len 0. Any thread. */
VXTOF_API uint16_t al_data_calc_crc(const uint8_t* data, uint16_t len);
/* Tells whether file_name can be loaded as an image: 1 with its size in *size, or -1 (then *size
 * is 0 when given) for a file that cannot be opened, is empty or cannot be read completely. */
VXTOF_API int al_data_build_file_buffer(const char* file_name, uint32_t* size);

VXTOF_EXTERN_C_END

#endif
