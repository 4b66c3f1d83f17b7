#include "mix.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "sizes.h"
#include "trace_layout.h"

namespace mix {

namespace {

constexpr unsigned long long seed = 20261221;
constexpr size_t line = 64;            // the alignments the trace counts are modulo this
constexpr size_t largest = 1ULL << 30; // a call larger is refused
static_assert(line == trace_layout::alignment_modulus);
// A trace holds a row for each size below 8 KiB, a bucket for each power of
// two above and a row for each pair of alignments: far less than this.
constexpr uintmax_t most_trace = 64ULL << 20;

// The trace's text, from a regular file of at most most_trace bytes; why
// not, or "".  Looked at before it is opened: a pipe or a device would be
// read for ever.
std::string read_trace(const std::string &path, std::string &text)
{
	std::error_code error;
	std::filesystem::file_status st = std::filesystem::status(path, error);
	if (error)
		return "cannot read " + path + ": " + error.message();
	if (!std::filesystem::is_regular_file(st))
		return path + " is not a regular file";
	uintmax_t size = std::filesystem::file_size(path, error);
	if (error)
		return "cannot read " + path + ": " + error.message();
	if (size > most_trace)
		return path + " is larger than a trace can be (" + std::to_string(most_trace >> 20) + " MiB)";
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return "cannot read " + path;
	text.assign(std::istreambuf_iterator<char>(in), {});
	return in.bad() ? "cannot read " + path : "";
}

} // namespace

std::string load(const std::string &path, size_t most_area, sequence &out)
{
	std::string text;
	if (std::string why = read_trace(path, text); !why.empty())
		return "--mix: " + why;
	trace_layout::trace trace;
	if (std::string why = trace_layout::read(text, trace); !why.empty())
		return "--mix: " + path + " " + why;
	const trace_layout::calls &all = trace.all;

	// Each size a row of its own; a bucket stands for its sizes, drawn
	// evenly from its lower edge to the next power of two.
	std::vector<double> weights;
	std::vector<std::pair<size_t, size_t>> ranges;
	for (const auto &r : all.sizes)
		if (r[1] && r[0]) {
			weights.push_back((double)r[1]);
			ranges.emplace_back(r[0], r[0]);
		}
	for (const auto &r : all.size_buckets)
		if (r[1] && r[0]) {
			weights.push_back((double)r[1]);
			ranges.emplace_back(r[0], 2 * r[0] - 1);
		}
	for (const auto &r : ranges)
		if (r.second > largest)
			return "--mix: " + path + " has copies of more than 1 GiB";
	if (weights.empty())
		return "--mix: " + path + " records no copy of a byte or more";
	std::vector<double> align_weights;
	for (const auto &r : all.alignments)
		align_weights.push_back((double)r[2]);

	std::mt19937_64 draw(seed);
	std::discrete_distribution<size_t> which(weights.begin(), weights.end());
	std::discrete_distribution<size_t> aligned(align_weights.begin(), align_weights.end());
	std::vector<call> calls;
	size_t need = 0, widest = 0;
	for (size_t i = 0; i < calls_drawn; i++) {
		auto [lo, hi] = ranges[which(draw)];
		size_t size = std::uniform_int_distribution<size_t>(lo, hi)(draw);
		size_t a = 0, b = 0;
		if (!all.alignments.empty()) {
			const auto &r = all.alignments[aligned(draw)];
			a = r[0], b = r[1];
		}
		calls.push_back({size, a, b});
		need += (size + 2 * line - 1) / line * line;
		widest = std::max(widest, size);
	}
	out.area = std::max(std::min(need, most_area), widest + 2 * line);
	// One call after another through each area, each at its own alignment
	// past a line boundary, from the start again where the next would not
	// fit.
	size_t next = 0;
	for (size_t i = 0; i < calls.size(); i++) {
		size_t start = (next + line - 1) / line * line;
		if (start + line + calls[i].size > out.area) {
			start = 0;
			out.last_lap = i;
		}
		calls[i].src += start, calls[i].dest += start;
		next = std::max(calls[i].src, calls[i].dest) + calls[i].size;
		out.bytes += calls[i].size;
	}
	out.calls = std::move(calls);
	out.copy_share = all.estimated_share.value_or(-1);
	out.program = trace.program.empty() ? "the traced program" : trace.program;
	out.said = out.program + ": " + std::to_string(calls_drawn) + " calls drawn (seed " + std::to_string(seed) +
		   ") from its sizes and alignments, " + std::to_string(out.bytes) + " bytes a pass, over areas of " +
		   sizes::name(out.area);
	return "";
}

} // namespace mix
