// Copies made by several threads at once, each on its own CPU with its own
// buffers, timed on the wall clock from their common start to the last
// one's end; and copies timed one at a time from memory flushed from every
// cache level.
#ifndef COPYBENCH_THREADS_H
#define COPYBENCH_THREADS_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "benchmarks.h"
#include "pages.h"

namespace threads {

enum class kind { warm, cold, flushed };

// The threads of one benchmark meet here before and after each timed copy
// (or batch of them); a thread that cannot go on abandons it, and the
// others then stop too instead of waiting for it.
class spin_barrier {
	const int n;
	std::atomic<int> arrived{0};
	std::atomic<unsigned> round{0};
	std::atomic<bool> abandoned{false};

public:
	explicit spin_barrier(int n) : n(n) {}
	bool wait();
	void abandon() { abandoned = true; }
};

// What one thread of a benchmark saw, over every run of it.
struct thread_facts {
	std::set<int> cpus;                                                 // every CPU it read it was on
	size_t resident_before = 0, resident_after = ~(size_t)0, pages = 0; // of its buffers, around its first touch
	std::set<std::string> src_nodes, dest_nodes;
};

// One benchmark's threads.
struct team {
	explicit team(int n) : barrier(n), members(n), facts(n) {}
	spin_barrier barrier;
	struct alignas(64) member {
		double t0[2], t1[2]; // a copy's (or a batch's) start and end, by the parity of its number
		double own;          // the thread's own timed seconds
		double bytes;
	};
	std::vector<member> members;
	std::once_flag checked;
	std::mutex m; // over the verdict and facts
	std::shared_ptr<verdict> v = std::make_shared<verdict>();
	std::vector<thread_facts> facts;
};

// What the benchmarks of a run with threads, or of flushed copies, share.
struct team_state {
	run_state &run;
	std::vector<int> cpus; // thread i runs on cpus[i]; empty: not pinned
	pages::huge huge;
	std::vector<std::pair<std::string, std::shared_ptr<team>>> teams; // by benchmark name
};

// Registers one benchmark of the way with threads threads, or with none
// (the library's name unchanged) for 0.
void add(team_state &ts, const way &w, kind k, size_t size, const placement &p, int threads);

// The context lines of what every benchmark's threads saw: the CPUs they
// ran on, the nodes their buffers were on, their pages around the first
// touch.
std::vector<std::pair<std::string, std::string>> facts(const team_state &ts);

// Passes everything on to the file's reporter, and the facts found while
// running into the context just before the file is written.
class with_facts : public benchmark::BenchmarkReporter {
	benchmark::BenchmarkReporter *inner;
	const team_state &ts;

public:
	with_facts(benchmark::BenchmarkReporter *inner, const team_state &ts) : inner(inner), ts(ts) {}
	bool ReportContext(const Context &c) override { return inner->ReportContext(c); }
	void ReportRuns(const std::vector<Run> &runs) override { inner->ReportRuns(runs); }
	void Finalize() override;
};

} // namespace threads

#endif
