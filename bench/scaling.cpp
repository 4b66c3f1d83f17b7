/*
 * Settles which CPUs, thread counts and copy sizes a threaded run uses, and estimates how long its
 * first rounds last. choose fills a plan from the options or returns the line that refuses them,
 * and sizes_for derives one size per cache band from the cache list and the highest thread count.
 * The two rate functions time real memory work on the calling thread, and seconds turns such a
 * rate into a duration by arithmetic alone.
 */
#include "scaling.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "buffers.h"
#include "plural.h"

namespace scaling {

std::string choose(const options &o, const topology::layout &l, const std::vector<int> &allowed, plan &p)
{
	const std::string me = std::string(program) + ": ";
	if (!o.cpus.empty()) {
		auto given = topology::parse_list(o.cpus);
		if (!given)
			return me + "--cpus wants a list of CPUs (such as 10-14 or 0,2,4), not '" + o.cpus + "'";
		for (int c : *given) {
			if (std::find(allowed.begin(), allowed.end(), c) == allowed.end())
				return me + "--cpus: CPU " + std::to_string(c) +
				       " is not one this process may run on (" + topology::list_name(allowed) + ")";
			if (std::count(given->begin(), given->end(), c) > 1)
				return me + "--cpus: CPU " + std::to_string(c) + " is given twice";
		}
		// The order given is kept, as thread i runs on cpus[i]. A refusal further down leaves p
		// partly filled, so p is of use only when the result is "".
		p.cpus = *given;
	} else {
		p.cpus = topology::order(l, allowed);
	}
	int all = (int)p.cpus.size();
	if (o.threads.empty() && o.scaling) {
		// Doubling stops short of all, which is then added once: 12 CPUs give 1, 2, 4, 8, 12, and
		// 8 CPUs give 1, 2, 4, 8.
		for (int n = 1; n < all; n *= 2)
			p.counts.push_back(n);
		p.counts.push_back(all);
	}
	for (int n : o.threads) {
		if (n > all)
			return me + "--threads: " + counted(n, "thread") + " need " + counted(n, "CPU") +
			       ", and only " + std::to_string(all) + (all == 1 ? " is " : " are ") +
			       (o.cpus.empty() ? "allowed" : "given") + " (" + topology::list_name(p.cpus) + ")";
		// A count of 0 stands for every CPU in the plan. Resolving it before the search keeps 0
		// and the full count from both being listed.
		int count = n ? n : all;
		if (std::find(p.counts.begin(), p.counts.end(), count) == p.counts.end())
			p.counts.push_back(count);
	}
	if (p.counts.empty())
		return me + "--cpus chooses the CPUs of threads: give --threads or --scaling with it";
	return "";
}

std::vector<std::pair<size_t, std::string>> sizes_for(const std::vector<cache> &caches, int most_threads,
						      std::string &skipped)
{
	std::vector<std::pair<size_t, std::string>> out;
	size_t below = 0, largest = 0;
	for (const cache &c : caches) {
		largest = std::max(largest, c.size);
		if (c.level == 2)
			below = std::max(below, c.size);
	}
	for (int level = 3; level <= 4; level++) {
		size_t size = 0;
		for (const cache &c : caches)
			if (c.level == level)
				size = std::max(size, c.size);
		if (!size)
			continue;
		size_t n = 0;
		// With an L3 of 32 MiB, an L2 of 2 MiB and 4 threads, n ends at 4 MiB: all the threads'
		// buffers fill 32 MiB, and one thread's 8 MiB is past L2. With 16 threads n is 1 MiB,
		// whose 2 MiB is not past L2, so the band is skipped.
		for (size_t s = 1; 2 * s * (size_t)most_threads <= size; s *= 2)
			n = s;
		std::string band = "L" + std::to_string(level);
		if (n && 2 * n > below)
			out.emplace_back(n, band);
		else
			skipped += (skipped.empty() ? "" : "; ") + band + ": no power of two has a footprint past L" +
				   std::to_string(level - 1) + " and, at " + std::to_string(most_threads) +
				   " threads, within it";
		// Set even when the band was skipped, so L4 is measured against L3. A level that isn't
		// listed leaves it alone, and the next is then held against the last one found.
		below = size;
	}
	// A largest cache of 32 MiB, also assumed when none is listed, asks for a footprint of 128 MiB
	// and gives n = 64 MiB.
	size_t n = 1;
	while (2 * n < 4 * (largest ? largest : (size_t)32 << 20))
		n *= 2;
	out.emplace_back(n, "memory");
	return out;
}

double seconds(double touch_rate, double trial_seconds, int rounds, size_t ways,
	       const std::vector<std::pair<size_t, int>> &groups)
{
	double total = 0;
	for (auto [size, threads] : groups) {
		// Each way's check first touches about four times the size, once;
		// each thread first touches its two buffers; a trial lasts its
		// least length or one copy, which moves the size about as fast as
		// memory is first touched; calibration and warming take about two
		// rounds more.
		double check = 4.0 * (double)size / touch_rate;
		// Added once a group, not once a way.
		double setup = 2.5 * (double)size / touch_rate + 2e-4 * threads;
		double trial = std::max(trial_seconds, (double)size / touch_rate);
		total += (double)ways * (check + (rounds + 2) * trial) + setup;
	}
	return total;
}

double touch_rate()
{
	auto t0 = std::chrono::steady_clock::now();
	size_t n;
	{
		// The clock starts before the mapping is made and is read after this block has destroyed
		// it, so both ends count in the time. The length is copied out to n because m is gone by
		// then.
		buffers::mapping m((size_t)32 << 20, 0, 0);
		if (!m)
			return 1e9;
		memset(m.base, 1, m.length);
		n = m.length;
	}
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	return (double)n / std::max(s, 1e-6);
}

double copy_rate()
{
	constexpr size_t size = (size_t)32 << 20;
	buffers::mapping m(size, 0, 0);
	if (!m)
		return 1e10;
	// Touching every page before the clock starts keeps first-touch page faults out of the copy's
	// time.
	memset(m.base, 1, m.length);
	auto t0 = std::chrono::steady_clock::now();
	memcpy(m.dest, m.src, size);
	double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	return (double)size / std::max(s, 1e-6);
}

} // namespace scaling
