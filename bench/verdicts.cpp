#include "verdicts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace verdicts {

namespace {

std::vector<double> log_ratios(const way &a, const way &b)
{
	std::vector<double> d;
	for (size_t r = 0; r < a.rates.size(); r++)
		d.push_back(std::log(a.rates[r] / b.rates[r]));
	return d;
}

double median(std::vector<double> d)
{
	std::sort(d.begin(), d.end());
	return (d[(d.size() - 1) / 2] + d[d.size() / 2]) / 2;
}

// The rounds of one visit share more than the host's speed of the moment
// (a copy of 128 B ran at one of a few speeds a fifth apart, the same for a
// visit's rounds and another the next visit), and the visits of one
// stretch of seconds share the host's state: a lead held for one stretch
// and reversed in the next.  So the stretch is what the interval counts.
paired::estimate lead(const way &a, const way &b)
{
	return paired::hodges_lehmann(paired::by_stretch(log_ratios(a, b), a.visits, a.stretches));
}

} // namespace

outcome decide(const std::vector<way> &ways, const std::vector<std::pair<std::string, std::string>> &same_code,
	       double margin)
{
	// Where two name each other, the first in the table's order stays.
	auto index = [&](const std::string &name) {
		for (size_t i = 0; i < ways.size(); i++)
			if (ways[i].name == name)
				return (long)i;
		return -1L;
	};
	auto code_of = [&](const std::string &name) {
		for (const auto &[way_name, with] : same_code)
			if (way_name == name)
				return with;
		return std::string();
	};
	std::vector<const way *> in;
	for (const way &w : ways) {
		std::string with = code_of(w.name);
		bool shares = !with.empty() && with != w.name && index(with) >= 0 &&
			      (code_of(with) != w.name || index(with) < index(w.name));
		if (!shares)
			in.push_back(&w);
	}
	outcome o;
	o.alone = in.size() < 2;
	if (o.alone) {
		o.leader = in.empty() ? "" : in[0]->name;
		return o;
	}
	const way *ref = in[0];
	for (const way *w : in)
		if (w->name == "memcpy")
			ref = w;
	std::vector<std::pair<double, size_t>> scores;
	for (size_t i = 0; i < in.size(); i++)
		scores.emplace_back(median(log_ratios(*in[i], *ref)), i);
	// Highest first; of equal scores, the one the table lists first.
	std::stable_sort(scores.begin(), scores.end(), [](auto &a, auto &b) { return a.first > b.first; });
	const way *first = in[scores[0].second], *second = in[scores[1].second];
	o.leader = first->name, o.next = second->name;
	o.lead = lead(*first, *second);
	o.decided = paired::judge(o.lead, margin);
	// A tuned memcpy's question is its own: faster, slower or level than
	// memcpy as it is, made in children as it is; the group is decided once
	// that is too.
	const way *against = nullptr;
	for (const way *w : in)
		if (w->baseline || (!against && w->name == "memcpy"))
			against = w;
	for (const way *w : in) {
		if (!w->setting || !against || w == against)
			continue;
		paired::verdict faster = paired::judge(lead(*w, *against), margin),
				slower = paired::judge(lead(*against, *w), margin);
		if (faster == paired::verdict::undecided && slower == paired::verdict::undecided) {
			o.decided = paired::verdict::undecided;
			o.open_settings.push_back(w->name);
		}
		if (faster == paired::verdict::real || slower == paired::verdict::real)
			o.apart.push_back(w->name);
	}
	return o;
}

std::string said(const outcome &o, int rounds)
{
	std::string counted = std::to_string(rounds) + " rounds";
	if (o.alone)
		return "alone: no other way to compare, " + counted;
	char ratio[96];
	if (o.lead.has_interval)
		snprintf(ratio, sizeof ratio, "%.3f (%.3f to %.3f)", o.lead.ratio, o.lead.low, o.lead.high);
	else
		snprintf(ratio, sizeof ratio, "%.3f (too few visits for an interval)", o.lead.ratio);
	return std::string(paired::name(o.decided)) + ": " + o.leader + " over " + o.next + ", " + ratio + ", " +
	       counted;
}

} // namespace verdicts
