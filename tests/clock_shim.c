/*
 * Test-only stand-ins for timespec_get and memcpy, put in front of the C
 * library with LD_PRELOAD so that a test can script the clock copybench
 * reads and see every call it makes to either.
 *
 * CLOCK_SHIM_READINGS  readings to hand out in turn, "SEC.NSEC" separated
 *                      by spaces (SEC may be negative, NSEC has nine
 *                      digits); without it the real calendar clock is read.
 * CLOCK_SHIM_LOG       file that gets one line per call:
 *                      "clock BASE" or "memcpy COUNT".
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;
static int readings_taken;

static void log_call(const char *what, long long value)
{
	char line[64], digits[24];
	size_t n = 0, d = 0;
	unsigned long long v = value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;

	if (log_fd < 0) {
		const char *path = getenv("CLOCK_SHIM_LOG");
		if (!path)
			return;
		log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
		if (log_fd < 0)
			return;
	}
	while (*what)
		line[n++] = *what++;
	line[n++] = ' ';
	if (value < 0)
		line[n++] = '-';
	do
		digits[d++] = (char)('0' + v % 10);
	while ((v /= 10) != 0);
	while (d)
		line[n++] = digits[--d];
	line[n++] = '\n';
	if (write(log_fd, line, n) != (ssize_t)n)
		abort();
}

/* The reading'th entry of the script into ts; 0 if there is none. */
static int scripted_reading(const char *script, int reading, struct timespec *ts)
{
	const char *p = script;
	for (int i = 0; i <= reading; i++) {
		char *e;
		while (*p == ' ')
			p++;
		if (!*p)
			return 0;
		long long sec = strtoll(p, &e, 10);
		if (*e != '.')
			return 0;
		long nsec = strtol(e + 1, &e, 10);
		ts->tv_sec = (time_t)sec;
		ts->tv_nsec = nsec;
		p = e;
	}
	return 1;
}

int timespec_get(struct timespec *ts, int base)
{
	const char *script = getenv("CLOCK_SHIM_READINGS");

	log_call("clock", base);
	if (base != TIME_UTC)
		return 0;
	if (!script)
		return clock_gettime(CLOCK_REALTIME, ts) == 0 ? base : 0;
	if (!scripted_reading(script, readings_taken++, ts)) {
		log_call("clock script ran out at reading", readings_taken);
		return 0;
	}
	return base;
}

/* A byte loop, built so that the compiler cannot turn it back into a call
 * to memcpy. */
void *memcpy(void *restrict dest, const void *restrict src, size_t count)
{
	unsigned char *d = dest;
	const unsigned char *s = src;

	log_call("memcpy", (long long)count);
	for (size_t i = 0; i < count; i++)
		d[i] = s[i];
	return dest;
}
