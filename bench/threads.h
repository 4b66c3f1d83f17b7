// What the threads of a group share: the barrier they meet at around each
// timed trial, and what each saw of its CPU and its buffers.
#ifndef COPYBENCH_THREADS_H
#define COPYBENCH_THREADS_H

#include <atomic>
#include <cstddef>
#include <set>
#include <string>

namespace threads {

// The threads of one group meet here before and after each trial; a thread
// that cannot go on abandons it, and the others then stop too instead of
// waiting for it.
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
	void touched(size_t before, size_t after, size_t of);
	void merge(const thread_facts &f);
};

} // namespace threads

#endif
