/*
 * The three instruction-level copy routines that copybench times against
 * the C runtime's memcpy.
 *
 * Each copies count bytes from src to dest in ascending address order,
 * starting exactly at the addresses given, and returns dest + count.  The
 * caller guarantees that both ranges are valid for count bytes and do not
 * overlap, and that count is not negative: its bits are used unsigned.
 * Nothing is checked.
 */
#ifndef COPYBENCH_FUNCTS_H
#define COPYBENCH_FUNCTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* One REP MOVSB over all count bytes. */
void *_memcpy(void *dest, void *src, long long count);

/* REP MOVSD over count / 4 doublewords, then REP MOVSB over count % 4 bytes. */
void *_memcpy_l(void *dest, void *src, long long count);

/* A loop of 8-byte register moves, then a loop of 1-byte register moves. */
void *_memcpy_q(void *dest, void *src, long long count);

#ifdef __cplusplus
}
#endif

#endif
