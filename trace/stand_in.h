/* What a library standing in for the C library's copies declares: the
 * copies' types, and the fortified and internal names glibc exports but
 * its headers do not declare.  The tracing library and the ways' library
 * for --try stand in for the same functions (record.h lists them). */
#ifndef COPYBENCH_STAND_IN_H
#define COPYBENCH_STAND_IN_H

#include <stddef.h>

#include "record.h"

#define EXPORTED __attribute__((visibility("default")))

typedef void *(*copy_fn)(void *, const void *, size_t);
typedef void *(*checked_copy_fn)(void *, const void *, size_t, size_t);

void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__mempcpy_chk(void *dst, const void *src, size_t n, size_t dst_size);
void *__mempcpy(void *dst, const void *src, size_t n);
void __chk_fail(void) __attribute__((noreturn));

static const char *const function_names[TRACE_FUNCTIONS] = TRACE_FUNCTION_NAMES;

#endif
