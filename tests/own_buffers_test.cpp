// Each thread of a group copies in buffers of its own on every visit, kept
// or mapped anew: a way that notes where each of its timed loops copies,
// run over visits to a group of two threads, each pinned to its own CPU so
// that the CPU a copy was made on tells which thread made it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <sched.h>

#include "pinning.h"
#include "rounds.h"

namespace {

struct buffer_pair {
	const unsigned char *src, *dest;
	bool operator<(const buffer_pair &o) const { return src != o.src ? src < o.src : dest < o.dest; }
	bool operator==(const buffer_pair &o) const { return src == o.src && dest == o.dest; }
};

// Where the noting way's loops copied, by visit and CPU: its loops are plain
// functions, called with nothing else to note it in.
struct notes {
	std::mutex m;
	int visit = 0;
	std::map<std::pair<int, int>, std::set<buffer_pair>> at; // [visit, cpu]
};

notes noted;

void note(const unsigned char *dest, const unsigned char *src)
{
	std::lock_guard<std::mutex> hold(noted.m);
	noted.at[{noted.visit, pinning::current_cpu()}].insert({src, dest});
}

void *copy(void *dest, void *src, long long count) { return memcpy(dest, src, (size_t)count); }

void noted_batch(unsigned char *dest, unsigned char *src, size_t size, long long copies)
{
	note(dest, src);
	for (long long j = 0; j < copies; j++)
		memcpy(dest, src, size);
}

void noted_replay(unsigned char *dest, unsigned char *src, const mix::call *calls, size_t n, long long passes)
{
	note(dest, src);
	for (long long j = 0; j < passes; j++)
		for (const mix::call *c = calls; c != calls + n; c++)
			memcpy(dest + c->dest, src + c->src, c->size);
}

constexpr way noting = {"noting", "copies with memcpy, noting where", "", "#000000", "", "", false, 0, copy};
const way_runner runner{&noting, noted_batch, noted_replay};

// Two CPUs this process may run on, or fewer where it has fewer.
std::vector<int> two_cpus()
{
	cpu_set_t set;
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return cpus;
	for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; cpu++)
		if (CPU_ISSET(cpu, &set))
			cpus.push_back(cpu);
	return cpus;
}

struct case_ {
	const char *name;
	rounds::kind k;
	bool kept; // the group's buffers, from one visit to the next
};

TEST(OwnBuffers, EachThreadCopiesInItsOwnOnEveryVisit)
{
	std::vector<int> cpus = two_cpus();
	if (cpus.size() < 2)
		GTEST_SKIP() << "this process may run on one CPU only";
	const size_t size = 4096;
	mix::sequence calls;
	calls.calls = {{64, 0, 0}, {100, 129, 260}, {640, 1024, 2048}};
	calls.area = size, calls.bytes = 804;
	const case_ cases[] = {
		{"warm, kept", rounds::kind::warm, true},
		{"flushed, kept", rounds::kind::flushed, true},
		{"a mix, kept", rounds::kind::mix, true},
		{"warm, mapped anew each visit", rounds::kind::warm, false},
	};
	const int visits = 3;
	for (const case_ &t : cases) {
		SCOPED_TRACE(t.name);
		bool mix = t.k == rounds::kind::mix;
		run_state run;
		rounds::plan pl{run, cpus, 1e-4, 0.02, {}, std::mt19937_64(1)};
		pl.keep_bytes = t.kept ? (size_t)1 << 30 : 0;
		rounds::contest c;
		c.g = {t.k, mix ? &rounds::traced : &placements[0], mix ? calls.bytes : size, 2,
		       mix ? &calls : nullptr};
		rounds::entrant e;
		e.r = &runner;
		e.full_name = noting.name;
		c.entrants.push_back(std::move(e));
		noted.at.clear();
		for (int v = 0; v < visits; v++) {
			noted.visit = v;
			ASSERT_TRUE(rounds::run(pl, c, 2));
		}
		ASSERT_TRUE(c.entrants[0].measured()) << (*c.entrants[0].checked)->why;
		EXPECT_EQ(c.keeps, t.kept);
		ASSERT_EQ(noted.at.size(), (size_t)visits * 2) << "a thread that copied nothing, or off its CPU";
		for (int v = 0; v < visits; v++) {
			SCOPED_TRACE("visit " + std::to_string(v + 1));
			const std::set<buffer_pair> &first = noted.at[{v, cpus[0]}], &second = noted.at[{v, cpus[1]}];
			// One pair of buffers a thread within a visit, each its own.
			ASSERT_EQ(first.size(), 1u);
			ASSERT_EQ(second.size(), 1u);
			const buffer_pair a = *first.begin(), b = *second.begin();
			for (const unsigned char *mine : {a.src, a.dest}) {
				for (const unsigned char *theirs : {b.src, b.dest})
					EXPECT_TRUE(mine + size <= theirs || theirs + size <= mine)
						<< "the two threads' buffers overlap";
			}
			if (t.kept && v > 0) {
				for (int cpu : cpus)
					EXPECT_TRUE((noted.at[{v, cpu}] == noted.at[{0, cpu}]))
						<< "the thread on CPU " << cpu << " left the buffers it kept";
			}
		}
	}
}

} // namespace
