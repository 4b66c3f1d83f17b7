// The Windows C runtime that copybench.exe is linked with does what the
// program relies on: the calendar clock with TIME_UTC, and twenty exact
// decimals from printf.  Built with the program's own settings.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace {

TEST(Runtime, ReadsTheCalendarClock)
{
	timespec ts{-1, -1};
	ASSERT_EQ(timespec_get(&ts, TIME_UTC), TIME_UTC);
	EXPECT_GT(ts.tv_sec, (time_t)1600000000) << "not a calendar time";
	EXPECT_GE(ts.tv_nsec, 0L);
	EXPECT_LT(ts.tv_nsec, 1000000000L);
}

struct digits_case {
	double value;
	const char *printed;
};

// The old msvcrt stops at seventeen significant digits and pads with
// zeros; these need the exact decimal value of each double.
TEST(Runtime, PrintsTheExactDecimalsOfADouble)
{
	const digits_case cases[] = {
		{0.2, "0.20000000000000001110"},
		{0.0, "0.00000000000000000000"},
		{-0.5, "-0.50000000000000000000"},
		{3.0, "3.00000000000000000000"},
		{0.000329, "0.00032899999999999997"},
		{0.999999999, "0.99999999900000002828"},
		{1.0 + 0.123456789, "1.12345678900000001121"},
	};
	for (const digits_case &c : cases) {
		char buf[64];
		snprintf(buf, sizeof buf, "%.20lf", c.value);
		EXPECT_STREQ(buf, c.printed);
	}
}

} // namespace
