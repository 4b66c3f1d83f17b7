#include "report.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Written by hand: a dozen fields of numbers and a few strings, and the
// package then needs no JSON library.
namespace {

const char *const function_names[TRACE_FUNCTIONS] = TRACE_FUNCTION_NAMES;

// The length of the valid UTF-8 sequence at s, or 0.
size_t utf8_length(const unsigned char *s, size_t left)
{
	unsigned char c = s[0];
	size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
	if (n == 0 || n > left)
		return 0;
	for (size_t i = 1; i < n; i++)
		if ((s[i] & 0xc0) != 0x80)
			return 0;
	uint32_t code = n == 2 ? (c & 0x1fu) : n == 3 ? (c & 0x0fu) : (c & 0x07u);
	for (size_t i = 1; i < n; i++)
		code = code << 6 | (s[i] & 0x3fu);
	bool shortest = n == 2 || (n == 3 && code >= 0x800) || (n == 4 && code >= 0x10000);
	bool scalar = code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
	return shortest && scalar ? n : 0;
}

// A JSON string: bytes that are not UTF-8 become U+FFFD.
std::string quoted(const std::string &text)
{
	std::string out = "\"";
	const auto *s = reinterpret_cast<const unsigned char *>(text.data());
	for (size_t i = 0; i < text.size();) {
		unsigned char c = s[i];
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20) {
			char escaped[8];
			snprintf(escaped, sizeof escaped, "\\u%04x", c);
			out += escaped;
		} else if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (size_t n = utf8_length(s + i, text.size() - i)) {
			out.append(text, i, n);
			i += n;
			continue;
		} else {
			out += "\xef\xbf\xbd";
		}
		i++;
	}
	return out + "\"";
}

std::string number(uint64_t n) { return std::to_string(n); }

std::string number(double x)
{
	char s[32];
	snprintf(s, sizeof s, "%.9g", x);
	return s;
}

std::string optional_number(const std::optional<double> &x) { return x ? number(*x) : "null"; }

std::string optional_number(const std::optional<int> &x) { return x ? std::to_string(*x) : "null"; }

std::string pairs(const std::map<uint64_t, uint64_t> &counts)
{
	std::string out = "[";
	for (const auto &[key, calls] : counts)
		out += (out.size() > 1 ? ", [" : "[") + number(key) + ", " + number(calls) + "]";
	return out + "]";
}

std::string alignments(const std::map<std::pair<unsigned, unsigned>, uint64_t> &counts)
{
	std::string out = "[";
	for (const auto &[where, calls] : counts)
		out += (out.size() > 1 ? ", [" : "[") + std::to_string(where.first) + ", " +
		       std::to_string(where.second) + ", " + number(calls) + "]";
	return out + "]";
}

// The copy time a function's sampled calls stand for: their time scaled by
// all its calls over the calls timed.
std::optional<double> estimated_seconds(const function_totals &t, double ticks_per_second)
{
	if (t.calls == 0)
		return 0.0;
	if (t.sampled_calls == 0)
		return std::nullopt;
	return t.sampled_ticks / ticks_per_second * static_cast<double>(t.calls) / static_cast<double>(t.sampled_calls);
}

std::string function_json(const function_totals &t, std::optional<double> estimate, bool moves, const trace_run &run,
			  const char *indent)
{
	std::string i = indent;
	std::string out = "{\n";
	out += i + "  \"calls\": " + number(t.calls) + ",\n";
	out += i + "  \"bytes\": " + number(t.bytes) + ",\n";
	out += i + "  \"sizes\": " + pairs(t.sizes) + ",\n";
	out += i + "  \"size_buckets\": " + pairs(t.size_buckets) + ",\n";
	out += i + "  \"alignments\": " + alignments(t.alignments) + ",\n";
	if (moves) {
		out += i + "  \"overlap\": {\"disjoint_forward\": " + number(t.overlap[TRACE_DISJOINT_FORWARD]) +
		       ", \"disjoint_backward\": " + number(t.overlap[TRACE_DISJOINT_BACKWARD]) +
		       ", \"overlapping_forward\": " + number(t.overlap[TRACE_OVERLAPPING_FORWARD]) +
		       ", \"overlapping_backward\": " + number(t.overlap[TRACE_OVERLAPPING_BACKWARD]) +
		       ", \"same_address\": " + number(t.overlap[TRACE_SAME_ADDRESS]) + "},\n";
	}
	out += i + "  \"sampled_calls\": " + number(t.sampled_calls) + ",\n";
	out += i + "  \"sampled_seconds\": " + number(t.sampled_ticks / run.ticks_per_second) + ",\n";
	out += i + "  \"estimated_seconds\": " + optional_number(estimate) + ",\n";
	std::optional<double> share;
	if (estimate && run.wall_seconds > 0)
		share = *estimate / run.wall_seconds;
	out += i + "  \"estimated_share\": " + optional_number(share) + "\n";
	return out + i + "}";
}

} // namespace

std::string trace_json(const trace_run &run, const trace_totals &totals)
{
	std::string out = "{\n";
	out += "  \"format\": \"copybench-trace 1\",\n";
	out += "  \"command\": [";
	for (size_t i = 0; i < run.command.size(); i++)
		out += (i ? ", " : "") + quoted(run.command[i]);
	out += "],\n";
	out += "  \"program\": " + quoted(run.program) + ",\n";
	out += "  \"exit_status\": " + optional_number(run.exit_status) + ",\n";
	out += "  \"signal\": " + optional_number(run.signal) + ",\n";
	out += "  \"wall_seconds\": " + number(run.wall_seconds) + ",\n";
	out += "  \"sample_every\": " + number(run.sample_every) + ",\n";
	out += "  \"clock\": " + quoted(run.clock) + ",\n";
	out += "  \"clock_ticks_per_second\": " + number(run.ticks_per_second) + ",\n";
	out += "  \"exact_sizes_below\": " + number(uint64_t{TRACE_EXACT_SIZES}) + ",\n";
	out += "  \"alignment_modulus\": " + number(uint64_t{TRACE_ALIGNMENT}) + ",\n";
	out += "  \"processes\": [";
	for (size_t i = 0; i < totals.processes.size(); i++) {
		const process_summary &p = totals.processes[i];
		out += std::string(i ? "," : "") + "\n    {\"pid\": " + std::to_string(p.pid) +
		       ", \"parent_pid\": " + std::to_string(p.parent_pid) +
		       ", \"executable\": " + quoted(p.executable) + ", \"threads\": " + number(p.threads) +
		       ", \"exited\": " + (p.exited ? "true" : "false") + "}";
	}
	out += "\n  ],\n";
	out += "  \"functions\": {\n";
	function_totals all;
	for (int f = 0; f < TRACE_FUNCTIONS; f++) {
		const function_totals &t = totals.functions[f];
		std::optional<double> estimate = estimated_seconds(t, run.ticks_per_second);
		bool moves = f == TRACE_MEMMOVE || f == TRACE_MEMMOVE_CHK;
		out += std::string("    ") + quoted(function_names[f]) + ": " +
		       function_json(t, estimate, moves, run, "    ") + (f + 1 < TRACE_FUNCTIONS ? ",\n" : "\n");
		all.calls += t.calls;
		all.bytes += t.bytes;
		for (const auto &[k, v] : t.sizes)
			all.sizes[k] += v;
		for (const auto &[k, v] : t.size_buckets)
			all.size_buckets[k] += v;
		for (const auto &[k, v] : t.alignments)
			all.alignments[k] += v;
		all.sampled_calls += t.sampled_calls;
		all.sampled_ticks += t.sampled_ticks;
	}
	out += "  },\n";
	// All calls, their time estimated from all the timed ones: each
	// thread's sample is drawn from all its calls alike.
	out += "  \"all\": " + function_json(all, estimated_seconds(all, run.ticks_per_second), false, run, "  ") +
	       "\n";
	return out + "}\n";
}

std::string write_whole(const std::string &path, const std::string &text)
{
	std::string temporary = path + ".XXXXXX";
	int fd = mkstemp(temporary.data());
	if (fd < 0)
		return std::string("cannot create a file beside it: ") + strerror(errno);
	// A file past the size limit fails with EFBIG rather than ending the tracer.
	signal(SIGXFSZ, SIG_IGN);
	mode_t mask = umask(0);
	umask(mask);
	std::string error;
	size_t done = 0;
	while (done < text.size() && error.empty()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno != EINTR)
			error = strerror(errno);
		else if (n > 0)
			done += static_cast<size_t>(n);
	}
	if (error.empty() && (fchmod(fd, 0666 & ~mask) != 0 || fsync(fd) != 0))
		error = strerror(errno);
	if (close(fd) != 0 && error.empty())
		error = strerror(errno);
	if (error.empty() && rename(temporary.c_str(), path.c_str()) != 0)
		error = strerror(errno);
	if (!error.empty())
		unlink(temporary.c_str());
	return error;
}
