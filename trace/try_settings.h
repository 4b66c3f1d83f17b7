/* What copybench-trace --try tells the library it preloads (try_preload.c),
 * in the program's environment.  C, so that both the library (C) and the
 * tracer (C++) include it. */
#ifndef COPYBENCH_TRY_SETTINGS_H
#define COPYBENCH_TRY_SETTINGS_H

/* The way every copy goes to: "libc" for the C library's own functions, or
 * a way's name from bench/ways/x86_64/ways.json. */
#define TRY_ENV_WAY    "COPYBENCH_TRY_WAY"
/* "1": compare each call's result with the C library's copy. */
#define TRY_ENV_CHECK  "COPYBENCH_TRY_CHECK"
/* Where the first wrong call is said, in one line; made only then. */
#define TRY_ENV_REPORT "COPYBENCH_TRY_REPORT"

/* The name of the arm that runs the C library's own copies. */
#define TRY_LIBC_ARM "libc"

/* The status a process ends with once it has found a wrong copy: the
 * report file, not this status, is what the tracer reads. */
#define TRY_WRONG_COPY_STATUS 99

#endif
