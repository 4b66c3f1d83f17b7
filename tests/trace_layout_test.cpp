// The trace's one layout: a trace written by the tracer's writer is the same
// trace to the mix's reader, its strings escaped as JSON wants; a trace the
// earlier tracer wrote is read; and a field out of its type or range is
// refused in one line, naming the field.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <tuple>

#include "numbers.h"
#include "trace_layout.h"

namespace trace_layout {

// Field by field, as the layout has no comparison of its own to test.
bool operator==(const overlap_counts &a, const overlap_counts &b)
{
	// The ties hold references, so nothing is copied. A field left out of a tie would let the
	// round-trip tests pass even if the writer or reader lost it, so a new field of the layout
	// belongs here too.
	return std::tie(a.disjoint_forward, a.disjoint_backward, a.overlapping_forward, a.overlapping_backward,
			a.same_address) == std::tie(b.disjoint_forward, b.disjoint_backward, b.overlapping_forward,
						    b.overlapping_backward, b.same_address);
}

// These operators stand in trace_layout, not in the unnamed namespace below, so that the
// comparisons inside std::vector, std::pair and std::optional find them by argument-dependent
// lookup.
bool operator==(const calls &a, const calls &b)
{
	// The doubles are compared exactly, without a tolerance. An overlap that is absent equals
	// another absent one, but not one whose counts are all zero.
	return std::tie(a.calls, a.bytes, a.sizes, a.size_buckets, a.alignments, a.overlap, a.samples,
			a.estimated_share, a.share_low, a.share_high, a.estimated_seconds) ==
	       std::tie(b.calls, b.bytes, b.sizes, b.size_buckets, b.alignments, b.overlap, b.samples,
			b.estimated_share, b.share_low, b.share_high, b.estimated_seconds);
}

bool operator==(const process &a, const process &b)
{
	return std::tie(a.pid, a.parent_pid, a.executable, a.threads, a.exited, a.sampling_off, a.samples, a.sampler) ==
	       std::tie(b.pid, b.parent_pid, b.executable, b.threads, b.exited, b.sampling_off, b.samples, b.sampler);
}

bool operator==(const trace &a, const trace &b)
{
	// The functions are a sequence of name and calls, so two traces with the same functions in
	// another order are not equal.
	return std::tie(a.command, a.program, a.exit_status, a.signal, a.wall_seconds, a.cpu_seconds,
			a.sample_period_seconds, a.samplers, a.samples, a.sampling_off, a.processes, a.functions,
			a.all) == std::tie(b.command, b.program, b.exit_status, b.signal, b.wall_seconds, b.cpu_seconds,
					   b.sample_period_seconds, b.samplers, b.samples, b.sampling_off, b.processes,
					   b.functions, b.all);
}

} // namespace trace_layout

namespace {

using namespace std::string_literals;

// Set by main before the tests run; the test of the earlier tracer's trace reads its file from
// here.
std::string data_dir;

// A trace with every field set, none to its default: numbers that %.9g
// would not give back, a function with overlaps and one left unsampled.
trace_layout::trace full_trace()
{
	trace_layout::trace t;
	t.command = {"/usr/bin/prog", "--name=a b", ""};
	t.program = "/usr/bin/prog";
	// Only the signal is given here and exit_status stays at its default; the round-trip test
	// swaps the two for its second pass.
	t.signal = 9;
	// The sum is 0.30000000000000004 as a double, which nine digits would turn into 0.3.
	t.wall_seconds = 0.1 + 0.2;
	t.cpu_seconds = 0.7 / 3;
	t.sample_period_seconds = 1e-3 / 3;
	// The largest 64-bit count, 2^64 - 1. A reader that took it through a double would round it to
	// 2^64 and lose it.
	t.samples = 18446744073709551615ULL;
	t.sampling_off = "1 of 2 processes not sampled";
	// In the one order the reader takes: the refusal cases below turn down cpu-timer before
	// cpu-clock, and a repeat.
	t.samplers = {trace_layout::sampler::cpu_clock, trace_layout::sampler::cpu_timer};
	// Three combinations of the optional fields: a sampler and no reason for sampling being off,
	// both, and a reason with no sampler. The values are positional, so a reordering of the
	// struct's fields has to be followed here.
	t.processes = {{41, 1, "/usr/bin/prog", 3, false, std::nullopt, 1ULL << 40, trace_layout::sampler::cpu_clock},
		       {42, 41, "/bin/sh", 1, true, "the program set its own SIGPROF disposition", 0,
			trace_layout::sampler::cpu_timer},
		       {43, 41, "/bin/true", 1, true, "neither a cpu-clock event nor a profiling timer could be made",
			0, std::nullopt}};
	trace_layout::calls moved;
	moved.calls = 7;
	moved.bytes = 18446744073709551615ULL;
	// 0 and 8191 are the ends of the exact sizes; from 8192 on, calls are counted in power-of-two
	// buckets. Exact sizes and buckets together make the 7 calls: 1 + 2 + 3 + 1.
	moved.sizes = {{0, 1}, {8191, 2}};
	moved.size_buckets = {{8192, 3}, {1ULL << 63, 1}};
	// The two offsets are mirrored but their counts differ, 5 and 2, so a swap of the offsets
	// would show.
	moved.alignments = {{0, 63, 5}, {63, 0, 2}};
	// Five different counts, so that two fields exchanged on the way cannot compare equal.
	moved.overlap = trace_layout::overlap_counts{1, 2, 3, 4, 5};
	moved.samples = 2;
	moved.estimated_share = 1.0 / 3;
	// The reader wants the low end at most the high end, and both from 0 to 1; here they are about
	// 0.033 and exactly 1.
	moved.share_low = 0.1 / 3;
	moved.share_high = 1;
	moved.estimated_seconds = 7e-7 / 6;
	trace_layout::calls untimed;
	untimed.calls = 1;
	untimed.sizes = {{64, 1}};
	t.functions = {{"memmove", moved}, {"memcpy", untimed}};
	t.all = moved;
	// Cleared after the copy, so memmove keeps its overlap while the total tests one that is
	// absent.
	t.all.overlap.reset();
	return t;
}

TEST(TraceLayout, WrittenThenReadIsTheSameTrace)
{
	trace_layout::trace t = full_trace(), back;
	ASSERT_EQ(trace_layout::read(trace_layout::written(t), back), "");
	EXPECT_TRUE(back == t);
	EXPECT_EQ(back.functions[0].first, "memmove"); // the writer's order, not the names'
	// back still holds signal 9 from the first read, so the second comparison also shows that read
	// leaves nothing over from an earlier trace.
	t.signal.reset();
	// The largest exit status the reader takes; 256 is among the refusals below.
	t.exit_status = 255;
	ASSERT_EQ(trace_layout::read(trace_layout::written(t), back), "");
	EXPECT_TRUE(back == t);
}

TEST(TraceLayout, StringsAreEscapedAndBytesThatAreNotUtf8Replaced)
{
	// A bad byte becomes U+FFFD, the bytes ef bf bd. The surrogate's three bytes give three of
	// them and the overlong form's two give two, but the cut sequence e2 82, a good beginning
	// without its end, gives one. The s suffix keeps the text after \0, and the split literals
	// keep the b from being read as part of the hex escape.
	struct {
		std::string given, read;
	} cases[] = {
		{"quote \" backslash \\", "quote \" backslash \\"},
		{"nul \0 bell \a tab \t newline \n del \x7f"s, "nul \0 bell \a tab \t newline \n del \x7f"s},
		{"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
		{"a\xff"
		 "b",
		 "a\xef\xbf\xbd"
		 "b"},
		{"surrogate \xed\xa0\x80!", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
		{"overlong \xc0\xaf!", "overlong \xef\xbf\xbd\xef\xbf\xbd!"},
		{"cut \xe2\x82", "cut \xef\xbf\xbd"},
	};
	for (const auto &c : cases) {
		trace_layout::trace t = full_trace(), back;
		t.command = {c.given};
		t.program = c.given;
		t.processes[0].executable = c.given;
		// The loop casts to unsigned char because UTF-8 bytes from 0x80 up are negative where char
		// is signed, and would fail the check.
		std::string text = trace_layout::written(t);
		// No control character but the layout's own newlines is left raw.
		for (char ch : text)
			EXPECT_TRUE((unsigned char)ch >= 0x20 || ch == '\n') << (int)ch;
		ASSERT_EQ(trace_layout::read(text, back), "");
		EXPECT_EQ(back.command, std::vector<std::string>{c.read});
		EXPECT_EQ(back.program, c.read);
		EXPECT_EQ(back.processes[0].executable, c.read);
	}
}

TEST(TraceLayout, ATraceTheEarlierTracerWroteIsRead)
{
	// Written by hand, with %.9g numbers: whole ones like 0 and a rate of
	// 1e9 come as integers.
	std::ifstream in(data_dir + "/trace-ls.json");
	std::string text(std::istreambuf_iterator<char>(in), {});
	// A file that cannot be opened yields no characters, so a wrong or missing --data= stops the
	// test here and not as a refusal by the reader.
	ASSERT_FALSE(text.empty());
	trace_layout::trace t;
	ASSERT_EQ(trace_layout::read(text, t), "");
	EXPECT_EQ(t.command, (std::vector<std::string>{"ls", "-l", "/usr"}));
	EXPECT_EQ(t.exit_status, 0);
	EXPECT_EQ(t.functions.size(), 7u);
	EXPECT_EQ(t.functions[2].first, "memmove");
	EXPECT_TRUE(t.functions[2].second.overlap.has_value());
	EXPECT_EQ(t.all.calls, 90u);
	EXPECT_EQ(t.all.sizes.size(), 12u);
	EXPECT_EQ(t.all.alignments.size(), 38u);
	// its share is of the wall time, timed; it holds no samples
	EXPECT_EQ(t.functions[0].second.estimated_share, 0.000193382981);
	EXPECT_EQ(t.all.samples, 0u);
	// What the earlier trace does not give has to read as unset, not as a zero that would pass for
	// a measurement.
	EXPECT_FALSE(t.all.share_low.has_value());
	EXPECT_FALSE(t.processes[0].sampling_off.has_value());
	EXPECT_FALSE(t.processes[0].sampler.has_value());
	EXPECT_TRUE(t.samplers.empty());
	// The unset fields and the nine-digit numbers must also survive today's writer.
	trace_layout::trace again;
	ASSERT_EQ(trace_layout::read(trace_layout::written(t), again), "");
	EXPECT_TRUE(again == t);
}

TEST(TraceLayout, AFieldOutOfItsLayoutIsRefusedByName)
{
	// The object is left open: each case adds its fields and the closing brace. Most carry an all,
	// since a trace without one is refused for that alone.
	const std::string start = R"({"format": "copybench-trace 1", )";
	struct {
		std::string text, said;
	} cases[] = {
		{"", "is not a trace that copybench-trace wrote"},
		{"[1, 2]", "is not a trace that copybench-trace wrote"},
		{R"({"all": {}})", "is not a trace that copybench-trace wrote"},
		{R"({"format": "copybench-trace 2", "all": {}})",
		 "is a trace of format 'copybench-trace 2', not 'copybench-trace 1'"},
		{start + R"("program": "p"})", "is not a trace that copybench-trace wrote: it holds no all"},
		{start + R"("all": []})", "holds all, which is not an object"},
		{start + R"("all": {"sizes": [[8, -1]]}})", "holds all.sizes[0], which is not [size, calls]"},
		{start + R"("all": {"sizes": [[1, 1], [8192, 1]]}})", "holds all.sizes[1], which is not"},
		{start + R"("all": {"sizes": [[8, 1, 1]]}})", "holds all.sizes[0], which is not"},
		{start + R"("all": {"size_buckets": [[12288, 1]]}})", "holds all.size_buckets[0], which is not"},
		{start + R"("all": {"alignments": [[0, 64, 1]]}})", "holds all.alignments[0], which is not"},
		{start + R"("all": {"calls": 1.5}})", "holds all.calls, which is not a count"},
		{start + R"("all": {"estimated_share": -0.5}})", "holds all.estimated_share, which is not"},
		{start + R"("all": {"estimated_share": 1e308}})",
		 "holds all.estimated_share, which is not a share from 0"},
		{start + R"("all": {"estimated_seconds": "1"}})", "holds all.estimated_seconds, which is not"},
		{start + R"("all": {}, "functions": {"memmove": {"overlap": {"same_address": -1}}}})",
		 "holds functions.memmove.overlap.same_address, which is not a count"},
		{start + R"("all": {}, "command": ["a", 1]})", "holds command[1], which is not a string"},
		{start + R"("all": {}, "exit_status": 256})", "holds exit_status, which is not null or a whole number"},
		{start + R"("all": {}, "signal": 0})",
		 "holds signal, which is not null or a whole number from 1 to 64"},
		{start + R"("all": {"share_low": 1.5}})",
		 "holds all.share_low, which is not null or a share from 0 to 1"},
		{start + R"("all": {"share_high": -0.1}})", "holds all.share_high, which is not"},
		{start + R"("all": {"share_low": 0.5, "share_high": 0.25}})",
		 "holds all.share_low, which is not at most"},
		{start + R"("all": {"samples": -1}})", "holds all.samples, which is not a count"},
		{start + R"("all": {}, "samples": 1.5})", "holds samples, which is not a count"},
		{start + R"("all": {}, "sample_period_seconds": 0})", "holds sample_period_seconds, which is not"},
		{start + R"("all": {}, "cpu_seconds": -1})", "holds cpu_seconds, which is not a number, 0 or more"},
		{start + R"("all": {}, "sampling_off": 3})", "holds sampling_off, which is not a string"},
		{start + R"("all": {}, "processes": [{"pid": 1, "parent_pid": 0, "executable": "", "threads": 1, )"
			 R"("exited": true, "samples": "7"}]})",
		 "holds processes[0].samples, which is not a count"},
		{start + R"("all": {}, "alignment_modulus": 128})", "holds alignment_modulus, which is not 64"},
		{start + R"("all": {}, "exact_sizes_below": 4096})", "holds exact_sizes_below, which is not 8192"},
		{start + R"("all": {}, "processes": [{"pid": 1}]})", "holds processes[0], which is not a process"},
		{start + R"("all": {}, "wall_seconds": -1})", "holds wall_seconds, which is not"},
		{start + R"("all": {}, "samplers": ["cpu-clock", "tick"]})", "holds samplers[1], which is not"},
		{start + R"("all": {}, "samplers": ["cpu-timer", "cpu-clock"]})",
		 "holds samplers[1], which is not a sampler after"},
		{start + R"("all": {}, "samplers": ["cpu-clock", "cpu-clock"]})",
		 "holds samplers[1], which is not a sampler after"},
		{start + R"("all": {}, "samplers": "cpu-clock"})", "holds samplers, which is not an array"},
		{start + R"("all": {}, "processes": [{"pid": 1, "parent_pid": 0, "executable": "", "threads": 1, )"
			 R"("exited": true, "sampler": 2}]})",
		 "holds processes[0].sampler, which is not \"cpu-clock\""},
	};
	for (const auto &c : cases) {
		// A fresh trace for each case, so nothing a refused text may have filled in reaches the
		// next.
		trace_layout::trace t;
		std::string why = trace_layout::read(c.text, t);
		// rfind from position 0 can match only at the start, so said is a prefix of the message
		// and may leave out its end.
		EXPECT_EQ(why.rfind(c.said, 0), 0u) << c.text << "\n" << why;
		EXPECT_EQ(why.find('\n'), std::string::npos) << why;
	}
}

TEST(Numbers, ExactReadsBackTheSameDoubleAndShortHasSixDigits)
{
	// Among these are the smallest and the largest positive double, and a negative zero.
	const double cases[] = {0.1 + 0.2, 1.0 / 3,  2596149413.123456789, 1e-300, 4.9e-324, 1.7976931348623157e308,
				-0.0,      1234567.0};
	for (double x : cases) {
		std::string exact = exact_number(x);
		EXPECT_EQ(std::strtod(exact.c_str(), nullptr), x) << exact;
		// -0.0 == 0.0 holds, so the comparison above would not notice a lost minus sign.
		EXPECT_EQ(std::signbit(std::strtod(exact.c_str(), nullptr)), std::signbit(x)) << exact;
	}
	EXPECT_EQ(short_number(1.0 / 3), "0.333333");
	// Seven digits do not fit in six, so the number is rounded and takes an exponent; 2048 fits
	// and stays plain.
	EXPECT_EQ(short_number(1234567.0), "1.23457e+06");
	EXPECT_EQ(short_number(2048), "2048");
}

} // namespace

int main(int argc, char **argv)
{
	// Goes first, as it takes the flags it knows out of argv and lowers argc; the loop then sees
	// what is left.
	testing::InitGoogleTest(&argc, argv);
	// Other arguments are passed over, and of several --data= the last one counts.
	for (int i = 1; i < argc; i++)
		if (std::string a = argv[i]; a.rfind("--data=", 0) == 0)
			data_dir = a.substr(7);
	return RUN_ALL_TESTS();
}
