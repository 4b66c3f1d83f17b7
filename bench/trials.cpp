#include "trials.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "flush.h"
#include "pages.h"
#include "slices.h"
#include "steady.h"

namespace trials {

own_buffers::own_buffers(size_t size, size_t src_offset, size_t dest_offset, int advice)
    : m(size, src_offset, dest_offset, advice), size(size)
{
	if (!m)
		return;
	before = pages::resident(m.base, m.length, &pages);
	memset(m.base, 0, m.length);
	buffers::fill_pattern(m.src, size);
	after = pages::resident(m.base, m.length, &pages);
}

void note_buffers(sighting &s, const void *base, const unsigned char *src, const unsigned char *dest, size_t bytes)
{
	s.seen.src_nodes.insert(pages::nodes(src, bytes));
	s.seen.dest_nodes.insert(pages::nodes(dest, bytes));
	s.distance = distance_mod_page(dest, src);
	if (s.huge_share)
		s.huge = s.huge_share(base);
}

std::vector<mix::call> checked_calls(const mix::sequence &s)
{
	std::vector<std::pair<size_t, std::array<size_t, 3>>> seen;
	for (const mix::call &c : s.calls) {
		std::array<size_t, 3> key{c.size, c.src % 64, c.dest % 64};
		auto at = std::find_if(seen.begin(), seen.end(), [&](auto &k) { return k.second == key; });
		if (at == seen.end())
			seen.push_back({1, key});
		else
			at->first++;
	}
	std::stable_sort(seen.begin(), seen.end(), [](auto &a, auto &b) { return a.first > b.first; });
	std::vector<mix::call> out;
	for (size_t i = 0; i < seen.size() && i < 16; i++) {
		auto [size, src, dest] = seen[i].second;
		out.push_back({size, src, dest});
	}
	return out;
}

buffers::check_result check_mix(copy_fn copy, const mix::sequence &s)
{
	for (const mix::call &c : checked_calls(s))
		if (buffers::check_result r = buffers::check_copy(copy, c.size, c.src, c.dest); r.failure)
			return r;
	return {};
}

namespace {

// The timed part of a trial made in this thread.  A trial stopped early
// counted the page faults, cycles and CPU time of the slices it made:
// stated for the slices asked, as its time is.  The CPU clock is read just
// outside the timed span, whose clock is the monotonic one.
template <class Batch>
stamp timed(const timing &how, long long copies, int slices, Batch batch)
{
	if (how.cycles)
		how.cycles->start();
	double f0 = page_faults(), c0 = thread_cpu_seconds(), t0 = steady::now();
	slices::timing took = slices::timed(slices, copies, how.longest, steady::now, batch);
	double cpu = thread_cpu_seconds() - c0, scale = (double)slices / took.made;
	double faults = (page_faults() - f0) * scale, cycles = how.cycles ? how.cycles->stop() * scale : -1;
	return {t0, t0 + took.seconds, faults, cycles, cpu * scale};
}

// A trial in a thread's own buffers, kept from trial to trial.
class in_own_buffers : public trial {
protected:
	own_buffers &b;
	timing how;
	bool checking = false;

public:
	in_own_buffers(own_buffers &b, timing how) : b(b), how(how) {}
	// Cleared before a checked trial only: clearing it before each would
	// change what a timed trial finds.
	std::string prepare(bool check) override
	{
		checking = check;
		if (check)
			memset(b.m.dest, 0, b.size);
		return "";
	}
};

class warm : public in_own_buffers {
protected:
	batch_fn batch;
	size_t size;

public:
	warm(own_buffers &b, batch_fn batch, size_t size, timing how) : in_own_buffers(b, how), batch(batch), size(size)
	{
	}
	std::string time(long long copies, int slices, stamp &s) override
	{
		s = timed(how, copies, slices, [&](long long n) { batch(b.m.dest, b.m.src, size, n); });
		return "";
	}
	std::string check() override { return checking ? buffers::compare_copy(b.m.dest, b.m.src, size) : ""; }
};

class flushed : public warm {
public:
	using warm::warm;
	std::string prepare(bool check) override
	{
		warm::prepare(check);
		flush::evict(b.m.src, size);
		flush::evict(b.m.dest, size);
		return "";
	}
};

// Its mapping lives from its prepare to its check, as no two cold trials'
// buffers are ever mapped at once.
class cold : public trial {
	batch_fn batch;
	size_t size, src_offset, dest_offset;
	int advice;
	timing how;
	sighting *sight;
	std::unique_ptr<buffers::mapping> fresh;
	size_t resident_before = 0, pages = 0;

public:
	cold(batch_fn batch, size_t size, size_t src_offset, size_t dest_offset, int advice, timing how, sighting *s)
	    : batch(batch), size(size), src_offset(src_offset), dest_offset(dest_offset), advice(advice), how(how),
	      sight(s)
	{
	}
	std::string prepare(bool) override
	{
		fresh.reset();
		fresh = std::make_unique<buffers::mapping>(size, src_offset, dest_offset, advice);
		if (!*fresh)
			return fresh->error;
		if (sight && !sight->fresh_noted)
			resident_before = pages::resident(fresh->base, fresh->length, &pages);
		return "";
	}
	std::string time(long long copies, int slices, stamp &s) override
	{
		s = timed(how, copies, slices, [&](long long n) { batch(fresh->dest, fresh->src, size, n); });
		return "";
	}
	// Not checked: a cold trial finds the same untouched memory in any
	// round, and was checked as any way is before its first.
	std::string check() override
	{
		if (sight && !sight->fresh_noted) {
			sight->fresh_noted = true;
			sight->seen.touched(resident_before, pages::resident(fresh->base, fresh->length, &pages),
					    pages);
			note_buffers(*sight, fresh->base, fresh->src, fresh->dest, size);
		}
		fresh.reset();
		return "";
	}
};

class mix_passes : public in_own_buffers {
	replay_fn replay;
	const mix::sequence &calls;

public:
	mix_passes(own_buffers &b, replay_fn replay, const mix::sequence &calls, timing how)
	    : in_own_buffers(b, how), replay(replay), calls(calls)
	{
	}
	std::string time(long long copies, int slices, stamp &s) override
	{
		s = timed(how, copies, slices,
			  [&](long long n) { replay(b.m.dest, b.m.src, calls.calls.data(), calls.calls.size(), n); });
		return "";
	}
	// What the last pass left wrong, in each call of the last pass
	// through the areas, which no later call overwrote.
	std::string check() override
	{
		if (!checking)
			return "";
		const std::vector<mix::call> &all = calls.calls;
		for (size_t k = calls.last_lap; k < all.size(); k++)
			if (std::string w =
				    buffers::compare_copy(b.m.dest + all[k].dest, b.m.src + all[k].src, all[k].size);
			    !w.empty())
				return "call " + std::to_string(k) + " of the mix (" + std::to_string(all[k].size) +
				       " bytes): " + w;
		return "";
	}
};

// The child times and checks its own copies; a reply it cannot read is a
// wrong copy, whether checked or not.  One is made for each visit, whose
// trials are all one process's.
class remote : public trial {
	tune::child &c;
	size_t which; // the child's process of this visit
	rounds::kind k;
	size_t size, src_offset, dest_offset;
	bool checking = false;
	std::string wrong;

public:
	remote(tune::child &c, rounds::kind k, size_t size, size_t src_offset, size_t dest_offset)
	    : c(c), which(c.take_turn()), k(k), size(size), src_offset(src_offset), dest_offset(dest_offset)
	{
	}
	std::string prepare(bool check) override
	{
		checking = check;
		return "";
	}
	std::string time(long long copies, int slices, stamp &s) override
	{
		tune::timed t = c.trial(which, k, size, src_offset, dest_offset, copies, slices, checking);
		s = {t.t0, t.t1, t.faults, -1, t.cpu};
		wrong = t.wrong;
		return t.failed;
	}
	std::string check() override { return wrong; }
};

} // namespace

std::unique_ptr<trial> warm_trial(own_buffers &b, batch_fn batch, size_t size, timing how)
{
	return std::make_unique<warm>(b, batch, size, how);
}

std::unique_ptr<trial> flushed_trial(own_buffers &b, batch_fn batch, size_t size, timing how)
{
	return std::make_unique<flushed>(b, batch, size, how);
}

std::unique_ptr<trial> cold_trial(batch_fn batch, size_t size, size_t src_offset, size_t dest_offset, int advice,
				  timing how, sighting *s)
{
	return std::make_unique<cold>(batch, size, src_offset, dest_offset, advice, how, s);
}

std::unique_ptr<trial> mix_trial(own_buffers &b, replay_fn replay, const mix::sequence &calls, timing how)
{
	return std::make_unique<mix_passes>(b, replay, calls, how);
}

std::unique_ptr<trial> remote_trial(tune::child &c, rounds::kind k, size_t size, size_t src_offset, size_t dest_offset)
{
	return std::make_unique<remote>(c, k, size, src_offset, dest_offset);
}

} // namespace trials
