/* Library version: the macros name the headers an application compiled against, vxtof_version()
 * the library it runs with. The major number is the shared library's soname version. */
#ifndef VXTOF_VERSION_H
#define VXTOF_VERSION_H

#include <vxtof/export.h>

#define VXTOF_VERSION_MAJOR 1
#define VXTOF_VERSION_MINOR 20
#define VXTOF_VERSION_PATCH 0

VXTOF_EXTERN_C_BEGIN

/* The running library's version as text, "MAJOR.MINOR.PATCH" (static storage). Any thread. */
VXTOF_API const char *vxtof_version(void);

VXTOF_EXTERN_C_END

#endif
