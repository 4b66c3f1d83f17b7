/*
 * Splits the command line between this program and Google Benchmark. take_options removes the
 * program's own flags from the argument vector and puts their values in options;
 * library_flags_usable checks the library's flags among what remains, and library_args adds
 * defaults and copies the outcome into run_flags. That order matters, because library_args removes
 * --benchmark_out and converts numbers without checking them again. The vector holds the program
 * name first and is edited in place, so later steps see what earlier ones left. A refused value is
 * reported on standard error and the function returns false, leaving its caller to stop.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <benchmark/benchmark.h>

#include "benchmarks.h"
#include "cpu.h"
#include "sizes.h"

namespace {

// print_help prints this ahead of the library's own help, which the last line introduces. The
// defaults and limits quoted here are plain text: a change to the defaults in library_args, to a
// row of flags or to mix::calls_drawn has to be made here too.
const char usage[] = "copybench-sweep's own flags:\n"
		     "  --sizes=LIST   copy these sizes only, warm and cold: byte counts with an\n"
		     "                 optional K, M or G, alone or with B or iB after it (64K,\n"
		     "                 64KB and 64KiB are all 65536), separated by commas\n"
		     "  --ways=LIST    measure these ways only, by name, separated by commas\n"
		     "  --list-ways    list every way, what it is and whether it can run here\n"
		     "  --threads=LIST run every benchmark with each of these thread counts (such\n"
		     "                 as 1,2,4,8; all for one on each CPU allowed), each thread\n"
		     "                 pinned to its own CPU with its own buffers; names end in\n"
		     "                 /threads:N, throughput is all threads' bytes over their\n"
		     "                 common wall time\n"
		     "  --cpus=LIST    the CPUs the threads take, in this order (such as 10-14 or\n"
		     "                 0,2,4); by default those allowed, one of each physical core\n"
		     "                 first, then their SMT siblings, the memory nodes in turn\n"
		     "  --scaling      warm copies of each way at one size for each band beyond\n"
		     "                 L2 and from memory, with 1, 2, 4, ... and all CPUs' threads;\n"
		     "                 says how long its first rounds will take before it starts\n"
		     "  --mix=TRACE.json  copies that replay the mix of sizes and alignments a\n"
		     "                 program's copies had, as copybench-trace recorded them,\n"
		     "                 each way one pass over the same 8192 calls a copy (names\n"
		     "                 mix/WAY/traced/BYTES); the only copies of the run unless\n"
		     "                 --sizes is given too\n"
		     "  --tune         memcpy under a few settings of glibc's GLIBC_TUNABLES too\n"
		     "                 (its non-temporal and REP MOVSB thresholds, at sizes from\n"
		     "                 this machine's caches), each in a child process pinned to\n"
		     "                 the sweep's CPU, taking its turn in each round (names\n"
		     "                 memcpy@SETTING)\n"
		     "  --budget=SECONDS  the time for the rounds: every group runs its first\n"
		     "                 rounds (--benchmark_repetitions) in visits of two spread\n"
		     "                 over the run, then the groups whose verdict is undecided\n"
		     "                 are visited again, two rounds a visit, and\n"
		     "                 looked at again each time their rounds have doubled,\n"
		     "                 five looks at most, while the budget lasts (default 100)\n"
		     "  --level-margin=PERCENT  two ways are level where the interval of their\n"
		     "                 ratio lies within this margin of 1 (default 2)\n"
		     "  --stretch=SECONDS  the run's seconds that count as one unit of evidence:\n"
		     "                 a lead is counted stretch by stretch, so that a state of\n"
		     "                 the host that lasts a few seconds weighs once (default 2)\n"
		     "  --hugepages=never|madvise  advise the kernel against or for transparent\n"
		     "                 huge pages on the copy buffers, and report the share of\n"
		     "                 each mapping huge pages back (huge_page_share)\n"
		     "It measures in rounds: each round of a group (kind, placement, size,\n"
		     "threads) times every way once, in a fresh random order; the library\n"
		     "then reports each round as a repetition.  Of the library's flags,\n"
		     "--benchmark_repetitions is the rounds every group runs first and\n"
		     "--benchmark_min_time a warm trial's least length.  Its defaults, which\n"
		     "any given flag overrides:\n"
		     "  --benchmark_repetitions=16 --benchmark_min_time=0.001\n"
		     "  --benchmark_display_aggregates_only=true\n"
		     "While it runs, standard error, where it is a terminal, shows on one line\n"
		     "the groups decided, the time spent and the time left.  The console\n"
		     "table comes at the end, sorted by name, sizes in order.\n"
		     "What a default run of every way costs is in the README.\n"
		     "The rest are Google Benchmark's:\n";

} // namespace

// The value of --name, with name given without its dashes: nothing where the flag is absent, ""
// where it stands alone or ends in '='. The loop runs on after a match, so the last of several
// wins: --benchmark_out=a --benchmark_out=b gives "b". Requiring '=' straight after the name keeps
// benchmark_out from matching --benchmark_out_format=json.
std::optional<std::string> flag_value(const std::vector<char *> &args, const std::string &name)
{
	std::optional<std::string> value;
	std::string flag = "--" + name;
	for (size_t i = 1; i < args.size() && args[i]; i++)
		if (args[i] == flag)
			value = "";
		else if (strncmp(args[i], flag.c_str(), flag.size()) == 0 && args[i][flag.size()] == '=')
			value = args[i] + flag.size() + 1;
	return value;
}

namespace {

constexpr const char *me = program;

// Any text not listed as a refusal counts as true, the empty one included, so a bare
// --benchmark_list_tests turns listing on. A single character must also be a letter or digit: "2"
// is true, "N" and "-" are false.
bool truthy(const std::string &value)
{
	std::string v = value;
	std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return tolower(c); });
	if (v.size() == 1)
		return isalnum((unsigned char)v[0]) && v != "0" && v != "f" && v != "n";
	return !(v == "false" || v == "no" || v == "off");
}

std::vector<std::string> split(const std::string &list)
{
	std::vector<std::string> items;
	std::string item;
	std::istringstream in(list);
	while (std::getline(in, item, ','))
		items.push_back(item);
	// getline yields no item after a final comma, and none at all for an empty list. Adding the
	// empty item here lets callers refuse "64K," as they refuse "64K,,1M", where getline does
	// yield the empty middle. The list is tested for emptiness first, since back() needs a
	// character.
	if (list.empty() || list.back() == ',')
		items.push_back("");
	return items;
}

// Replaces the sizes rather than adding to them, so the last --sizes on the command line wins. The
// memory available is read once, so that every item is held against the same figure. A refusal
// leaves the items before it in o.sizes.
bool take_sizes(const std::string &list, options &o)
{
	size_t available = sizes::memory_available();
	o.sizes.clear();
	for (const std::string &item : split(list)) {
		// 0 is the parser's refusal, which is why a size of 0 cannot be asked for.
		size_t n = sizes::parse(item);
		if (!n) {
			fprintf(stderr,
				"%s: --sizes wants byte counts from 1 to 1024G (such as 48K,1M,3000), not '%s'\n", me,
				item.c_str());
			return false;
		}
		if (!sizes::fits(n, available)) {
			fprintf(stderr,
				"%s: --sizes: a copy of %s does not fit: its buffers would take more than half "
				"of the %zu MiB of memory available\n",
				me, item.c_str(), available >> 20);
			return false;
		}
		// Compared as byte counts, not as text: 64K,65536 is one size, kept where it first
		// appeared.
		if (std::find(o.sizes.begin(), o.sizes.end(), n) == o.sizes.end())
			o.sizes.push_back(n);
	}
	return true;
}

bool take_threads(const std::string &list, options &o)
{
	o.threads.clear();
	for (const std::string &item : split(list)) {
		// 0 stands for all the CPUs, known only once they are chosen.
		long n = 0;
		if (item != "all") {
			char *end = nullptr;
			n = strtol(item.c_str(), &end, 10);
			// strtol alone would take leading blanks and a sign, so the first character must be a
			// digit; for an empty item that character is the terminating null, which is refused as
			// well. A number too large for long comes back as the largest long and fails the upper
			// bound. A typed 0 is refused, so a 0 in o.threads can only have come from "all".
			if (!isdigit((unsigned char)item[0]) || *end != '\0' || n < 1 || n > 1024) {
				fprintf(stderr,
					"%s: --threads wants thread counts from 1 to 1024 or all (such as 1,2,4), "
					"not '%s'\n",
					me, item.c_str());
				return false;
			}
		}
		if (std::find(o.threads.begin(), o.threads.end(), (int)n) == o.threads.end())
			o.threads.push_back((int)n);
	}
	return true;
}

bool take_ways(const std::string &list, options &o)
{
	// Kept in a local for the whole loop, because w points into it.
	const std::vector<way_runner> all = all_ways();
	o.ways.clear();
	for (const std::string &item : split(list)) {
		auto w = std::find_if(all.begin(), all.end(), [&](const way_runner &r) { return item == r.w->name; });
		if (w == all.end()) {
			fprintf(stderr, "%s: --ways: no way is named '%s' (--list-ways lists them)\n", me,
				item.c_str());
			return false;
		}
		// An empty needs asks nothing of the processor. Otherwise machine::has wants each named
		// feature in the CPU and the register state it uses saved by the kernel, so a way can be
		// refused although the processor itself has the feature.
		if (*w->w->needs && !machine::has(w->w->needs)) {
			fprintf(stderr, "%s: --ways: %s cannot run here: it needs %s\n", me, item.c_str(), w->w->needs);
			return false;
		}
		if (std::find(o.ways.begin(), o.ways.end(), item) == o.ways.end())
			o.ways.push_back(item);
	}
	return true;
}

// A number for flag, within (least, most].
bool take_number(const char *flag, const std::string &text, double least, double most, double &value)
{
	char *end;
	// strtod sets errno on a range error but does not clear it on success, so a value left from an
	// earlier call would refuse a good number.
	errno = 0;
	value = strtod(text.c_str(), &end);
	// The lower bound is excluded and the upper one included: --budget=0 is refused and
	// --budget=1e6 taken. NaN compares false with both bounds, so only isfinite stops it. Text
	// after the number, as in "5s", is refused through *end. value has been overwritten even when
	// the answer is false.
	if (text.empty() || *end || errno || !std::isfinite(value) || value <= least || value > most) {
		fprintf(stderr, "%s: %s wants a number above %g and at most %g, not '%s'\n", me, flag, least, most,
			text.c_str());
		return false;
	}
	return true;
}

// Refuses an empty value of flag, which wants what.
bool given(const char *flag, const std::string &value, const char *what)
{
	if (value.empty())
		fprintf(stderr, "%s: %s wants %s, not ''\n", me, flag, what);
	return !value.empty();
}

// The program's own flags, each with what takes its value: one row each.
struct flag {
	// With its dashes, unlike the names flag_value takes.
	const char *name;
	bool valued; // --NAME=VALUE, or --NAME alone
	// Gets "" for a flag without a value. Returns false only after saying why on standard error,
	// since take_options adds no message of its own.
	bool (*take)(const std::string &value, options &o);
};

// The rows without a value return the assignment itself, which is true, so one expression both
// sets the option and reports success.
const flag flags[] = {
	{"--sizes", true, take_sizes},
	{"--ways", true, take_ways},
	{"--list-ways", false, [](const std::string &, options &o) { return o.list_ways = true; }},
	{"--threads", true, take_threads},
	{"--cpus", true,
	 [](const std::string &v, options &o) {
		 // Only emptiness is refused here; the list is stored as typed, not yet parsed.
		 o.cpus = v;
		 return given("--cpus", v, "a list of CPUs (such as 10-14 or 0,2,4)");
	 }},
	{"--hugepages", true,
	 [](const std::string &v, options &o) {
		 o.hugepages = v;
		 if (v != "never" && v != "madvise")
			 fprintf(stderr, "%s: --hugepages wants never or madvise, not '%s'\n", me, v.c_str());
		 return v == "never" || v == "madvise";
	 }},
	{"--scaling", false, [](const std::string &, options &o) { return o.scaling = true; }},
	{"--tune", false, [](const std::string &, options &o) { return o.tune = true; }},
	{"--mix", true,
	 [](const std::string &v, options &o) {
		 o.mix = v;
		 return given("--mix", v, "a trace file that copybench-trace wrote");
	 }},
	{"--budget", true,
	 [](const std::string &v, options &o) { return take_number("--budget", v, 0, 1e6, o.budget); }},
	{"--level-margin", true,
	 [](const std::string &v, options &o) {
		 bool ok = take_number("--level-margin", v, 0, 50, o.level_margin);
		 // Typed as a percentage, kept as a fraction: 2 becomes 0.02.
		 o.level_margin /= 100;
		 return ok;
	 }},
	{"--stretch", true,
	 [](const std::string &v, options &o) { return take_number("--stretch", v, 0.1, 1e6, o.stretch); }},
};

} // namespace

// Handles flags in command-line order, so a repeated one overwrites its earlier value. Arguments
// that match no row stay in args, in order, for the library; that includes a valued flag without
// '=', such as a bare --sizes, and --tune=1. args must hold the program name and no null pointer.
bool take_options(std::vector<char *> &args, options &o)
{
	for (auto a = args.begin() + 1; a != args.end();) {
		std::string arg = *a;
		const flag *f = std::find_if(std::begin(flags), std::end(flags), [&](const flag &f) {
			return f.valued ? arg.rfind(std::string(f.name) + "=", 0) == 0 : arg == f.name;
		});
		if (f == std::end(flags)) {
			++a;
			continue;
		}
		// Skips the name and its '=': for --sizes=64K that is 7 + 1 characters, leaving "64K".
		if (!f->take(f->valued ? arg.substr(strlen(f->name) + 1) : "", o))
			return false;
		// erase returns the position of the next argument, so the loop advances by itself only
		// past those it keeps.
		a = args.erase(a);
	}
	return true;
}

// Changes nothing in args, and lets absent flags pass. Of a flag given twice only the last value
// is looked at, as flag_value returns no other.
bool library_flags_usable(const std::vector<char *> &args)
{
	// The library takes a repetition count below 1 as given (none runs
	// nothing and succeeds, a negative one aborts), a minimum time of 0 or
	// less as one iteration, and an unknown format by printing its usage
	// and succeeding.
	if (auto r = flag_value(args, "benchmark_repetitions")) {
		char *end;
		errno = 0;
		long n = strtol(r->c_str(), &end, 10);
		// The upper bound also keeps the count within an int, which library_args relies on when it
		// reads it again with atoi.
		if (r->empty() || *end != '\0' || errno || n < 1 || n > 1000000) {
			fprintf(stderr,
				"%s: --benchmark_repetitions wants a whole number from 1 to 1000000, not '%s'\n", me,
				r->c_str());
			return false;
		}
	}
	if (auto t = flag_value(args, "benchmark_min_time")) {
		char *end;
		errno = 0;
		double s = strtod(t->c_str(), &end);
		// Each refusal names the bound that was broken.
		const char *wanted = nullptr;
		// The order decides the message: NaN has to go first because it fails no comparison below,
		// and a number too large for a double reaches the last branch through errno. A suffix, as
		// in "5s" or "100x", counts as no number.
		if (t->empty() || *end != '\0' || std::isnan(s))
			wanted = "a number of seconds";
		else if (s <= 0)
			wanted = "a number of seconds above 0";
		else if (errno || s > 1e6)
			wanted = "at most 1000000 seconds";
		if (wanted) {
			fprintf(stderr, "%s: --benchmark_min_time wants %s, not '%s'\n", me, wanted, t->c_str());
			return false;
		}
	}
	// The library answers a bad value of these with its help text and
	// status 0, as if help had been asked for.
	for (const char *flag : {"benchmark_format", "benchmark_out_format"}) {
		auto f = flag_value(args, flag);
		if (f && *f != "console" && *f != "json" && *f != "csv") {
			fprintf(stderr, "%s: --%s wants console, json or csv, not '%s'\n", me, flag, f->c_str());
			return false;
		}
	}
	if (auto u = flag_value(args, "benchmark_time_unit");
	    u && *u != "ns" && *u != "us" && *u != "ms" && *u != "s") {
		fprintf(stderr, "%s: --benchmark_time_unit wants ns, us, ms or s, not '%s'\n", me, u->c_str());
		return false;
	}
	// Only the empty value, which a bare flag gives too, is refused here; other values go on to
	// the library.
	if (auto c = flag_value(args, "benchmark_color"); c && c->empty()) {
		fprintf(stderr, "%s: --benchmark_color wants auto, true or false, not ''\n", me);
		return false;
	}
	// The library takes an empty name as no file, and writes none.
	if (auto out = flag_value(args, "benchmark_out"); out && out->empty()) {
		fprintf(stderr, "%s: --benchmark_out wants a file name, not ''\n", me);
		return false;
	}
	return true;
}

void print_help()
{
	fputs(usage, stdout);
	benchmark::PrintDefaultHelp();
	// Cleared so that the message gives the reason of this flush. If the flush succeeds but ferror
	// recalls an earlier failed write, errno stays 0 and the text is just "write error". Exiting
	// with 1 keeps help that never reached its reader from passing for success.
	errno = 0;
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s: cannot write standard output: %s\n", me, errno ? strerror(errno) : "write error");
		exit(1);
	}
}

// Here true means trouble, the reverse of take_options: something besides the program name is left
// in argv. Every leftover is named in one message, so that they can be corrected together.
bool unrecognized(int argc, char **argv)
{
	if (argc < 2)
		return false;
	std::string flags;
	for (int i = 1; i < argc; i++)
		flags += (i > 1 ? ", " : "") + std::string(argv[i]);
	fprintf(stderr, "%s: unrecognized command-line flag%s: %s (--help lists them)\n", me, argc > 2 ? "s" : "",
		flags.c_str());
	return true;
}

// Needs args that library_flags_usable has accepted. Afterwards args is what the library is to
// parse: without the output file's name, which goes to the caller in f.out, and with the defaults
// for flags not given.
run_flags library_args(std::vector<char *> &args)
{
	run_flags f;
	// Read before the erase below, which would lose the name. --benchmark_out_format stays in
	// args, since the 16 characters compared there include the '='.
	f.out = flag_value(args, "benchmark_out").value_or("");
	f.out_format = flag_value(args, "benchmark_out_format").value_or("json");
	args.erase(std::remove_if(args.begin() + 1, args.end(),
				  [](const char *a) {
					  return strcmp(a, "--benchmark_out") == 0 ||
						 strncmp(a, "--benchmark_out=", 16) == 0;
				  }),
		   args.end());

	// Trials of a millisecond, as short as the clock times well and too
	// short for the host's speed to change often inside a round; every
	// group's first 16 rounds, enough for the paired interval to be
	// narrow where the machine is quiet; every round in the output file,
	// for the library's comparison tools; only the aggregates on the
	// console.
	static const char *const defaults[] = {
		"--benchmark_min_time=0.001",
		"--benchmark_repetitions=16",
		"--benchmark_display_aggregates_only=true",
	};
	for (const char *d : defaults) {
		// The text between the dashes and the '=': in --benchmark_min_time=0.001 the '=' is at
		// index 20, so 18 characters are taken from index 2.
		std::string name(d + 2, strchr(d, '=') - d - 2);
		bool aggregates = name == "benchmark_display_aggregates_only";
		// A given --benchmark_report_aggregates_only holds back the display default whatever its
		// value, so setting it to false shows every round on the console as well. The inserted
		// pointers are to string literals, which last as long as the program but must not be
		// written through.
		if (!flag_value(args, name) && !(aggregates && flag_value(args, "benchmark_report_aggregates_only")))
			args.insert(args.begin() + 1, const_cast<char *>(d));
	}
	// Both this and json are false for csv.
	f.console = flag_value(args, "benchmark_format").value_or("console") == "console";
	f.json = flag_value(args, "benchmark_format").value_or("console") == "json";
	// The dereferences here and on the next line rely on the loop above, which put in a default
	// wherever the flag was missing.
	f.min_rounds = atoi(flag_value(args, "benchmark_repetitions")->c_str());
	f.trial_seconds = strtod(flag_value(args, "benchmark_min_time")->c_str(), nullptr);
	f.listing = truthy(flag_value(args, "benchmark_list_tests").value_or("false"));
	f.file_aggregates_only = truthy(flag_value(args, "benchmark_report_aggregates_only").value_or("false"));
	// Aggregates only in the file implies the same on the console, even against
	// --benchmark_display_aggregates_only=false.
	f.display_aggregates_only = f.file_aggregates_only ||
				    truthy(flag_value(args, "benchmark_display_aggregates_only").value_or("false"));
	return f;
}
