/* Symbol export for libvxtof: the library is built with hidden visibility and every documented
 * function and table is marked with VXTOF_API. */
#ifndef VXTOF_EXPORT_H
#define VXTOF_EXPORT_H

#if defined(VXTOF_BUILDING)
#define VXTOF_API __attribute__((visibility("default")))
#else
#define VXTOF_API
#endif

#ifdef __cplusplus
#define VXTOF_EXTERN_C_BEGIN extern "C" {
#define VXTOF_EXTERN_C_END }
#else
#define VXTOF_EXTERN_C_BEGIN
#define VXTOF_EXTERN_C_END
#endif

#endif
