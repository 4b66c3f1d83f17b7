#include "reporters.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "numbers.h"

void noise::note(const std::vector<benchmark::BenchmarkReporter::Run> &runs)
{
	for (const auto &r : runs) {
		auto rate = r.counters.find("bytes_per_second");
		if (r.error_occurred || r.aggregate_name != "cv" || rate == r.counters.end())
			continue;
		judged++;
		if (rate->second.value > noisy_cv)
			noisy.emplace_back(rate->second.value, r.run_name.str());
	}
}

std::string noise::said() const
{
	if (!judged)
		return "not judged: no benchmark ran more than one repetition";
	std::string s = std::to_string(noisy.size()) + " of " + std::to_string(judged) +
			" benchmarks spread by more than " + std::to_string((int)(100 * noisy_cv)) +
			"% over their repetitions";
	std::vector<std::pair<double, std::string>> worst = noisy;
	std::sort(worst.begin(), worst.end(), std::greater<>());
	for (size_t i = 0; i < worst.size() && i < named; i++) {
		char cv[32];
		snprintf(cv, sizeof cv, " (cv %.1f%%)", 100 * worst[i].first);
		s += (i ? ", " : (worst.size() > named ? "; the noisiest: " : ": ")) + worst[i].second + cv;
	}
	return s;
}

namespace {

// Whether benchmark name a comes before b: character by character, but a
// run of digits by the number it writes, so that warm/memcpy/aligned/13
// comes before warm/memcpy/aligned/1024.
bool name_before(const std::string &a, const std::string &b)
{
	auto digit = [](char c) { return isdigit((unsigned char)c) != 0; };
	size_t i = 0, j = 0;
	while (i < a.size() && j < b.size()) {
		if (!digit(a[i]) || !digit(b[j])) {
			if (a[i] != b[j])
				return (unsigned char)a[i] < (unsigned char)b[j];
			i++, j++;
			continue;
		}
		size_t m = i, n = j;
		while (m < a.size() && digit(a[m]))
			m++;
		while (n < b.size() && digit(b[n]))
			n++;
		// Numbers written without leading zeros: the longer is the larger.
		if (m - i != n - j)
			return m - i < n - j;
		if (int c = a.compare(i, m - i, b, j, n - j))
			return c < 0;
		i = m, j = n;
	}
	return a.size() - i < b.size() - j;
}

// The sweep's own counters that count things, or a share: plain numbers.
const char *const counts[] = {"page_faults_per_copy",
			      "dest_minus_src_mod_4096",
			      "cycles_per_byte",
			      "copies_per_thread",
			      "huge_page_share",
			      "position_in_round",
			      "visit"};

} // namespace

void noting_display::ReportRuns(const std::vector<Run> &given)
{
	const std::vector<Run> &runs = given;
	if (runs.empty())
		return;
	spread.note(runs);
	if (!console) {
		// The library's JSON and CSV at the end, all at once: its CSV's
		// header names the counters of the first rows it is given.
		for (const Run &r : defined(runs))
			rows.push_back(r);
	} else {
		table.push_back(runs);
	}
}

void noting_display::Finalize()
{
	progress.erase();
	// A benchmark's rows keep their order: repetitions, then aggregates.
	std::stable_sort(table.begin(), table.end(), [](const std::vector<Run> &a, const std::vector<Run> &b) {
		return name_before(a[0].run_name.str(), b[0].run_name.str());
	});
	for (const std::vector<Run> &runs : table)
		show(runs);
	if (!rows.empty())
		shown->ReportRuns(rows);
	shown->Finalize();
	if (!json_members.empty()) {
		std::ostream &out = std::cout;
		out << strict_json(json.str(), json_members);
		out.flush();
	}
}

void noting_display::show(const std::vector<Run> &runs)
{
	std::vector<Run> relabelled = runs;
	for (Run &r : relabelled) {
		for (auto &[name, c] : r.counters) {
			c.oneK = benchmark::Counter::kIs1000;
			// A rate the sweep works out itself is a plain number to the library.
			if (name.size() > 11 && name.compare(name.size() - 11, 11, "_per_second") == 0)
				c.flags = (benchmark::Counter::Flags)(c.flags | benchmark::Counter::kIsRate);
		}
		std::string label;
		for (const char *name : counts) {
			auto c = r.counters.find(name);
			if (c == r.counters.end())
				continue;
			// The spread of a count that does not vary is 0/0.
			if (r.aggregate_unit != benchmark::kPercentage)
				label += (label.empty() ? "" : " ") + std::string(name) + "=" +
					 short_number(c->second.value);
			r.counters.erase(c);
		}
		r.report_label = label + (label.empty() || r.report_label.empty() ? "" : " ") + r.report_label;
	}
	shown->ReportRuns(relabelled);
}

namespace {

// The CSV reporter is deprecated, and still the library's own CSV.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The library's reporter for the format, given the context only once the
// run is over, so that the context can say which benchmarks were noisy in
// the library's own form; the runs follow it as they came.
template <class Reporter>
class held : public held_file, Reporter {
	std::ostringstream text_;
	const noise &spread;
	const std::string json_members;
	std::optional<benchmark::BenchmarkReporter::Context> context;
	std::vector<std::vector<benchmark::BenchmarkReporter::Run>> runs;

public:
	held(const noise &spread, std::string json_members) : spread(spread), json_members(std::move(json_members)) {}
	benchmark::BenchmarkReporter *reporter() override { return this; }
	bool ReportContext(const benchmark::BenchmarkReporter::Context &c) override
	{
		context.emplace(c);
		return true;
	}
	void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run> &r) override
	{
		runs.push_back(defined(r));
	}
	bool holds_runs() const override { return !runs.empty(); }
	void Finalize() override
	{
		this->SetOutputStream(&text_);
		this->SetErrorStream(&text_);
		benchmark::AddCustomContext("noisy_benchmarks", spread.said());
		if (context)
			Reporter::ReportContext(*context);
		if constexpr (std::is_same_v<Reporter, benchmark::CSVReporter>) {
			// The CSV's header names the counters of the first runs it is
			// given: all at once, so that it names every benchmark's.
			std::vector<benchmark::BenchmarkReporter::Run> all;
			for (const auto &r : runs)
				all.insert(all.end(), r.begin(), r.end());
			Reporter::ReportRuns(all);
		} else {
			for (const auto &r : runs)
				Reporter::ReportRuns(r);
		}
		Reporter::Finalize();
	}
	std::string text() const override
	{
		if constexpr (!std::is_same_v<Reporter, benchmark::JSONReporter>)
			return text_.str();
		else
			return strict_json(text_.str(), json_members);
	}
};

} // namespace

std::string strict_json(const std::string &library_text, const std::string &members)
{
	std::string text = library_text;
	// The library closes its top-level object last.
	if (size_t end = text.find_last_of('}'); end != std::string::npos && end > 0 && !members.empty())
		text = text.substr(0, text.find_last_not_of(" \n", end - 1) + 1) + ",\n" + members + "\n}\n";
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size();) {
		auto c = (unsigned char)text[i];
		if (c < 0x80) {
			// The library writes its own newlines between members only.
			char escaped[8];
			snprintf(escaped, sizeof escaped, "\\u%04x", c);
			out += c < 0x20 && c != '\n' ? escaped : std::string(1, (char)c);
			i++;
			continue;
		}
		// A run of bytes past ASCII, as nlohmann's writer checks UTF-8: what
		// is not becomes U+FFFD.
		size_t j = i;
		while (j < text.size() && (unsigned char)text[j] >= 0x80)
			j++;
		std::string run = nlohmann::json(text.substr(i, j - i))
					  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
		out += run.substr(1, run.size() - 2);
		i = j;
	}
	return out;
}

std::vector<benchmark::BenchmarkReporter::Run> defined(const std::vector<benchmark::BenchmarkReporter::Run> &runs)
{
	std::vector<benchmark::BenchmarkReporter::Run> out = runs;
	for (auto &r : out) {
		// Every figure here is 0 or more, so a mean of 0 is of figures all
		// 0: they do not spread, and their coefficient of variation is 0.
		if (r.aggregate_unit == benchmark::kPercentage) {
			for (double *t : {&r.real_accumulated_time, &r.cpu_accumulated_time})
				*t = std::isnan(*t) ? 0 : *t;
			for (auto &c : r.counters)
				c.second.value = std::isnan(c.second.value) ? 0 : c.second.value;
		}
		for (auto c = r.counters.begin(); c != r.counters.end();)
			c = std::isfinite(c->second.value) ? std::next(c) : r.counters.erase(c);
	}
	return out;
}

std::unique_ptr<held_file> hold_file(const std::string &format, const noise &spread, std::string json_members)
{
	if (format == "csv")
		return std::make_unique<held<benchmark::CSVReporter>>(spread, "");
	if (format == "console")
		return std::make_unique<held<benchmark::ConsoleReporter>>(spread, "");
	return std::make_unique<held<benchmark::JSONReporter>>(spread, std::move(json_members));
}
#pragma GCC diagnostic pop
