/*
 * Formats doubles with snprintf; the longest, %.17g's 24 characters, fits 32 bytes.
 */
#include "numbers.h"

#include <cstdio>

std::string short_number(double x)
{
	char s[32];
	snprintf(s, sizeof s, "%.6g", x);
	return s;
}

std::string exact_number(double x)
{
	char s[32];
	snprintf(s, sizeof s, "%.17g", x);
	return s;
}
