/*
 * Turns a trace into JSON text and back. written builds the document key by key, in the order it
 * is to appear; read parses a text, checks its format, then hands each top-level field it finds to
 * a reader that fills the caller's trace in place. A reader returns "" or a reason holding the
 * field's path, such as processes[2].samples, and the first reason ends the read, with the trace
 * perhaps partly filled. Apart from format and all, a missing top-level field is no error and
 * leaves what the caller's trace held.
 */
#include "trace_layout.h"

// Debian's nlohmann-json3-dev, for both sides; ordered, as the fields keep
// the order docs/trace.md gives them.
#include <nlohmann/json.hpp>

#include <functional>
#include <iterator>

namespace trace_layout {

namespace {

using json = nlohmann::ordered_json;

// The most threads a run of the sweep takes, and so the largest share of a
// wall time the earlier tracer's copies may add up to.
constexpr double most_share = 1024;

// The key is still written, with null as its value, which the readers of optional fields take back
// as an empty optional.
json optional_number(const std::optional<double> &x) { return x ? json(*x) : json(nullptr); }

json optional_string(const std::optional<std::string> &x) { return x ? json(*x) : json(nullptr); }

json optional_number(const std::optional<int> &x) { return x ? json(*x) : json(nullptr); }

json sampler_json(const std::optional<sampler> &s)
{
	// The enum's value is the index into sampler_names, and read_sampler casts the index back, so
	// names and enum must keep the same order.
	return s ? json(sampler_names[static_cast<int>(*s)]) : json(nullptr);
}

json calls_json(const calls &c)
{
	json j = {{"calls", c.calls},
		  {"bytes", c.bytes},
		  {"sizes", c.sizes},
		  {"size_buckets", c.size_buckets},
		  {"alignments", c.alignments}};
	// Left out altogether when it was not counted, unlike the optionals below, which become null:
	// read_overlap refuses a null. It is added here, as the place of insertion is the place in the
	// text.
	if (c.overlap) {
		const overlap_counts &o = *c.overlap;
		j["overlap"] = {{"disjoint_forward", o.disjoint_forward},
				{"disjoint_backward", o.disjoint_backward},
				{"overlapping_forward", o.overlapping_forward},
				{"overlapping_backward", o.overlapping_backward},
				{"same_address", o.same_address}};
	}
	j["samples"] = c.samples;
	j["estimated_share"] = optional_number(c.estimated_share);
	j["share_low"] = optional_number(c.share_low);
	j["share_high"] = optional_number(c.share_high);
	j["estimated_seconds"] = optional_number(c.estimated_seconds);
	return j;
}

// Each reader takes a field's value and its name, and says why it is not
// what the layout holds there, or "".
std::string not_a(const std::string &name, const std::string &what)
{
	// A sentence without its subject, as in "holds all.calls, which is not a count"; the reasons
	// read gives itself begin with "is" in the same way.
	return "holds " + name + ", which is not " + what;
}

std::string read_count(const json &j, const std::string &name, uint64_t &out)
{
	// The parser keeps a whole number without a minus sign as unsigned, so this one test refuses
	// -1, 1.5 and 1.0, and also a number above 2^64 - 1, which the parser turns into a double.
	if (!j.is_number_unsigned())
		return not_a(name, "a count");
	out = j.get<uint64_t>();
	return "";
}

std::string read_seconds(const json &j, const std::string &name, double &out)
{
	// Whole numbers pass too: 3 is read as 3.0.
	if (!j.is_number() || j.get<double>() < 0)
		return not_a(name, "a number, 0 or more");
	out = j.get<double>();
	return "";
}

std::string read_seconds(const json &j, const std::string &name, std::optional<double> &out)
{
	// Read into a local first, so that a refused number leaves out as it was.
	double x = 0;
	if (j.is_null())
		out.reset();
	else if (std::string why = read_seconds(j, name, x); !why.empty())
		return why;
	else
		out = x;
	return "";
}

std::string read_string(const json &j, const std::string &name, std::string &out)
{
	if (!j.is_string())
		return not_a(name, "a string");
	out = j.get<std::string>();
	return "";
}

std::string read_string(const json &j, const std::string &name, std::optional<std::string> &out)
{
	// emplace() gives the optional an empty string for the plain overload to fill; if the value is
	// refused, the optional stays set to that empty string.
	if (j.is_null())
		out.reset();
	else if (std::string why = read_string(j, name, out.emplace()); !why.empty())
		return why;
	return "";
}

// One of sampler_names.
std::string read_sampler(const json &j, const std::string &name, sampler &out)
{
	// is_string is tested before get, which throws on another type; a value that is no string thus
	// matches no name and gets the reason below.
	for (int i = 0; i < static_cast<int>(std::size(sampler_names)); i++)
		if (j.is_string() && j.get<std::string>() == sampler_names[i]) {
			out = static_cast<sampler>(i);
			return "";
		}
	return not_a(name, "\"cpu-clock\", \"user-cpu-clock\" or \"cpu-timer\"");
}

std::string read_sampler(const json &j, const std::string &name, std::optional<sampler> &out)
{
	if (j.is_null())
		out.reset();
	else if (std::string why = read_sampler(j, name, out.emplace()); !why.empty())
		return why;
	return "";
}

// Samplers, each once, in the enum's order.
std::string read_samplers(const json &j, const std::string &name, std::vector<sampler> &out)
{
	if (!j.is_array())
		return not_a(name, "an array");
	out.clear();
	for (size_t i = 0; i < j.size(); i++) {
		std::string at = name + "[" + std::to_string(i) + "]";
		if (std::string why = read_sampler(j[i], at, out.emplace_back()); !why.empty())
			return why;
		// Strictly rising enum values rule out a repeat and a wrong order at once: values 0, 2
		// pass, while 2, 0 and 2, 2 are both refused at [1].
		if (i > 0 && out[i - 1] >= out[i])
			return not_a(at, "a sampler after the one before it, each once");
	}
	return "";
}

// A share from 0 to 1, or null.
std::string read_fraction(const json &j, const std::string &name, std::optional<double> &out)
{
	// Null and the lower bound are read_seconds's to check; only the upper bound is added here. By
	// then out is filled, so 1.5 is stored and then refused.
	std::string why = read_seconds(j, name, out);
	return !why.empty() || !out || *out <= 1 ? why : not_a(name, "null or a share from 0 to 1");
}

// An integer from least to most, or null.
std::string read_status(const json &j, const std::string &name, int least, int most, std::optional<int> &out)
{
	if (j.is_null()) {
		out.reset();
		return "";
	}
	// Compared as int64_t, before the narrowing to int: 4294967296 is refused for 255 as the most,
	// where a cast first would have made it 0.
	if (!j.is_number_integer() || j.get<int64_t>() < least || j.get<int64_t>() > most)
		return not_a(name,
			     "null or a whole number from " + std::to_string(least) + " to " + std::to_string(most));
	out = (int)j.get<int64_t>();
	return "";
}

// [[a, b, ...], ...] rows of counts, each checked by fits.
template <size_t width, typename fits>
std::string read_rows(const json &j, const std::string &name, const char *what, fits ok,
		      std::vector<std::array<uint64_t, width>> &out)
{
	if (!j.is_array())
		return not_a(name, "an array");
	out.clear();
	for (size_t i = 0; i < j.size(); i++) {
		const json &row = j[i];
		std::array<uint64_t, width> r{};
		// False for a row of the wrong length, which keeps the loop from starting and row[k] from
		// reaching past the end; the first cell that is no count ends the loop the same way.
		bool counts = row.is_array() && row.size() == width;
		for (size_t k = 0; counts && k < width; k++)
			if ((counts = row[k].is_number_unsigned()))
				r[k] = row[k].get<uint64_t>();
		// ok is asked only about a row filled to its width, as a false counts stops the test
		// before it.
		if (!counts || !ok(r))
			return not_a(name + "[" + std::to_string(i) + "]", what);
		out.push_back(r);
	}
	return "";
}

// Calls read(value, name) for each key of fields there is in j.
template <typename reader>
std::string each_given(const json &j, const std::string &name, const char *key, reader read)
{
	// An absent key is no error and leaves the output untouched. The name handed on is the path so
	// far: name "all" and key "calls" give "all.calls", while at the top level name is empty and
	// the key stands alone.
	auto v = j.find(key);
	return v == j.end() ? "" : read(*v, name.empty() ? key : name + "." + key);
}

std::string read_overlap(const json &j, const std::string &name, overlap_counts &out)
{
	if (!j.is_object())
		return not_a(name, "an object");
	std::pair<const char *, uint64_t *> fields[] = {{"disjoint_forward", &out.disjoint_forward},
							{"disjoint_backward", &out.disjoint_backward},
							{"overlapping_forward", &out.overlapping_forward},
							{"overlapping_backward", &out.overlapping_backward},
							{"same_address", &out.same_address}};
	for (const auto &field : fields) {
		uint64_t *count = field.second;
		if (std::string why =
			    each_given(j, name, field.first,
				       [&](const json &v, const std::string &n) { return read_count(v, n, *count); });
		    !why.empty())
			return why;
	}
	return "";
}

std::string read_calls(const json &j, const std::string &name, calls &out)
{
	if (!j.is_object())
		return not_a(name, "an object");
	// The rules read_rows applies to a row. The last cell, the calls, may be any count; the bound
	// here is exclusive, so a size of 8191 passes and 8192 is refused.
	auto size = [](const std::array<uint64_t, 2> &r) { return r[0] < exact_sizes_below; };
	// A power of two has a single bit set, which r & (r - 1) clears: 4096 & 4095 is 0, but 6 & 5
	// is 4. Zero would pass that test as well, so it is ruled out first.
	auto edge = [](const std::array<uint64_t, 2> &r) { return r[0] != 0 && (r[0] & (r[0] - 1)) == 0; };
	auto aligned = [](const std::array<uint64_t, 3> &r) {
		return r[0] < alignment_modulus && r[1] < alignment_modulus;
	};
	using reader = std::function<std::string(const json &, const std::string &)>;
	// The readers hold references to out and to the three rules above, so the table must not
	// outlive this call. Fields are read in the table's order, not the text's: of several bad
	// fields, the one listed first is reported.
	std::pair<const char *, reader> fields[] = {
		{"calls", [&](const json &v, const std::string &n) { return read_count(v, n, out.calls); }},
		{"bytes", [&](const json &v, const std::string &n) { return read_count(v, n, out.bytes); }},
		{"sizes",
		 [&](const json &v, const std::string &n) {
			 return read_rows(v, n, "[size, calls], counts, the size below 8192", size, out.sizes);
		 }},
		{"size_buckets",
		 [&](const json &v, const std::string &n) {
			 return read_rows(v, n, "[2^k, calls], counts", edge, out.size_buckets);
		 }},
		{"alignments",
		 [&](const json &v, const std::string &n) {
			 return read_rows(v, n, "[source, destination, calls], counts, the two below 64", aligned,
					  out.alignments);
		 }},
		{"overlap",
		 [&](const json &v, const std::string &n) { return read_overlap(v, n, out.overlap.emplace()); }},
		{"samples", [&](const json &v, const std::string &n) { return read_count(v, n, out.samples); }},
		{"share_low", [&](const json &v, const std::string &n) { return read_fraction(v, n, out.share_low); }},
		{"share_high",
		 [&](const json &v, const std::string &n) { return read_fraction(v, n, out.share_high); }},
		{"estimated_seconds",
		 [&](const json &v, const std::string &n) { return read_seconds(v, n, out.estimated_seconds); }},
		{"estimated_share",
		 [&](const json &v, const std::string &n) {
			 // Of the CPU time, at most 1; the earlier tracer's, of the
			 // wall time with every thread's copies added, at most a
			 // whole wall time for each thread a run can have.
			 std::string why = read_seconds(v, n, out.estimated_share);
			 // The reason stands if reading failed; a null, or a share up to most_share, passes
			 // with "". So 1.5 is taken here, though share_low and share_high stop at 1.
			 return !why.empty() || !out.estimated_share || *out.estimated_share <= most_share
					? why
					: not_a(n, "a share from 0 to " + std::to_string((int)most_share));
		 }},
	};
	for (const auto &[key, read] : fields)
		if (std::string why = each_given(j, name, key, read); !why.empty())
			return why;
	// Can be checked only after the loop, when both ends have been read. Equal ends pass, and one
	// end without the other is not compared.
	if (out.share_low && out.share_high && *out.share_low > *out.share_high)
		return not_a(name + ".share_low", "at most share_high");
	return "";
}

std::string read_command(const json &v, const std::string &n, std::vector<std::string> &out)
{
	if (!v.is_array())
		return not_a(n, "an array of strings");
	out.clear();
	// An empty array passes and gives an empty command. A refused element leaves those before it
	// in out, and an empty string in its own place.
	for (size_t i = 0; i < v.size(); i++)
		if (std::string why = read_string(v[i], n + "[" + std::to_string(i) + "]", out.emplace_back());
		    !why.empty())
			return why;
	return "";
}

std::string read_processes(const json &v, const std::string &n, std::vector<process> &out)
{
	if (!v.is_array())
		return not_a(n, "an array");
	out.clear();
	for (size_t i = 0; i < v.size(); i++) {
		const json &p = v[i];
		// Added before the checks, so after a refusal the last process in out is unfilled or
		// partly filled. The reference holds for the whole turn, as nothing more is added to out
		// until the next.
		process &o = out.emplace_back();
		// value gives null for a missing key, and null fails each of these type tests, so an
		// absent field and a wrongly typed one are refused alike. is_object comes first because
		// value throws on anything but an object.
		if (!p.is_object() || !p.value("pid", json()).is_number_integer() ||
		    !p.value("parent_pid", json()).is_number_integer() || !p.value("executable", json()).is_string() ||
		    !p.value("threads", json()).is_number_unsigned() || !p.value("exited", json()).is_boolean())
			return not_a(n + "[" + std::to_string(i) + "]",
				     "a process: pid, parent_pid, executable, threads, exited");
		// p is const, and [] on a const object must not be given a missing key: the test above is
		// what allows these five reads.
		o.pid = p["pid"].get<int64_t>();
		o.parent_pid = p["parent_pid"].get<int64_t>();
		o.executable = p["executable"].get<std::string>();
		o.threads = p["threads"].get<uint64_t>();
		o.exited = p["exited"].get<bool>();
		// the earlier tracer's processes hold neither
		std::string at = n + "[" + std::to_string(i) + "]";
		// This and the next two may be absent, and then o keeps what a new process holds. Going
		// through each_given puts the whole path in a reason, as in processes[0].sampler.
		if (std::string why = each_given(p, at, "sampling_off",
						 [&](const json &s, const std::string &name) {
							 return read_string(s, name, o.sampling_off);
						 });
		    !why.empty())
			return why;
		if (std::string why = each_given(
			    p, at, "samples",
			    [&](const json &s, const std::string &name) { return read_count(s, name, o.samples); });
		    !why.empty())
			return why;
		if (std::string why = each_given(
			    p, at, "sampler",
			    [&](const json &s, const std::string &name) { return read_sampler(s, name, o.sampler); });
		    !why.empty())
			return why;
	}
	return "";
}

std::string read_functions(const json &v, const std::string &n, std::vector<std::pair<std::string, calls>> &out)
{
	if (!v.is_object())
		return not_a(n, "an object");
	out.clear();
	for (const auto &[name, c] : v.items()) {
		std::string field = n;
		field.append(".").append(name);
		// The new pair's second is filled in place, with its name already set. Any name is taken,
		// and the functions keep the order they have in the text.
		if (std::string why = read_calls(c, field, out.emplace_back(name, calls{}).second); !why.empty())
			return why;
	}
	return "";
}

} // namespace

std::string written(const trace &t)
{
	// Made an array explicitly: a plain json would be written as null when there are no processes,
	// and read_processes would refuse it. The same holds for samplers, and for functions as an
	// object.
	json processes = json::array();
	for (const process &p : t.processes)
		processes.push_back({{"pid", p.pid},
				     {"parent_pid", p.parent_pid},
				     {"executable", p.executable},
				     {"threads", p.threads},
				     {"exited", p.exited},
				     {"sampling_off", optional_string(p.sampling_off)},
				     {"samples", p.samples},
				     {"sampler", sampler_json(p.sampler)}});
	json samplers = json::array();
	for (sampler s : t.samplers)
		samplers.push_back(sampler_json(s));
	json functions = json::object();
	// Assigned by name, so two entries of one name would end as a single key with the later one's
	// calls; names need to be distinct.
	for (const auto &[name, c] : t.functions)
		functions[name] = calls_json(c);
	// read compares format, exact_sizes_below and alignment_modulus with the same constants, so
	// changing one of them makes it refuse texts written before the change.
	json j = {{"format", format},
		  {"command", t.command},
		  {"program", t.program},
		  {"exit_status", optional_number(t.exit_status)},
		  {"signal", optional_number(t.signal)},
		  {"wall_seconds", t.wall_seconds},
		  {"cpu_seconds", t.cpu_seconds},
		  {"sample_period_seconds", t.sample_period_seconds},
		  {"samplers", samplers},
		  {"samples", t.samples},
		  {"sampling_off", optional_string(t.sampling_off)},
		  {"exact_sizes_below", exact_sizes_below},
		  {"alignment_modulus", alignment_modulus},
		  {"processes", processes},
		  {"functions", functions},
		  {"all", calls_json(t.all)}};
	// A string that is not UTF-8 (a file name, an argument) is written with
	// U+FFFD for its bytes that are not, rather than refused.
	return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string read(const std::string &text, trace &out)
{
	std::string no_trace = "is not a trace that copybench-trace wrote";
	// The false turns exceptions off: text that is not JSON comes back as a discarded value,
	// tested next.
	json j = json::parse(text, nullptr, false);
	// The order counts: j["format"] is reached only in an object that has the key, since [] on
	// this non-const j would otherwise add it.
	if (j.is_discarded() || !j.is_object() || !j.contains("format") || !j["format"].is_string())
		return no_trace;
	// Compared before any other field is read, so that a text of another format is reported as
	// that, not as a bad field.
	if (j["format"] != format)
		return "is a trace of format '" + j["format"].get<std::string>() + "', not '" + format + "'";
	// Needs its own test, as each_given passes over a key that is not there.
	if (!j.contains("all"))
		return no_trace + ": it holds no all";
	using reader = std::function<std::string(const json &, const std::string &)>;
	// Makes a reader that stores nothing and only demands one value. Both parameters are captured
	// by copy, as they are gone by the time the reader runs.
	auto fixed = [](uint64_t value, const char *what) {
		return [value, what](const json &v, const std::string &n) {
			return v.is_number_unsigned() && v.get<uint64_t>() == value ? "" : not_a(n, what);
		};
	};
	std::pair<const char *, reader> fields[] = {
		{"command", [&](const json &v, const std::string &n) { return read_command(v, n, out.command); }},
		{"program", [&](const json &v, const std::string &n) { return read_string(v, n, out.program); }},
		{"exit_status",
		 [&](const json &v, const std::string &n) { return read_status(v, n, 0, 255, out.exit_status); }},
		{"signal", [&](const json &v, const std::string &n) { return read_status(v, n, 1, 64, out.signal); }},
		{"wall_seconds",
		 [&](const json &v, const std::string &n) { return read_seconds(v, n, out.wall_seconds); }},
		{"cpu_seconds",
		 [&](const json &v, const std::string &n) { return read_seconds(v, n, out.cpu_seconds); }},
		{"sample_period_seconds",
		 [&](const json &v, const std::string &n) {
			 // Zero is refused here, though read_seconds would take it.
			 if (!v.is_number() || !(v.get<double>() > 0))
				 return not_a(n, "a period above 0");
			 out.sample_period_seconds = v.get<double>();
			 // A std::string and not a bare "", as both returns of the lambda must have one type.
			 return std::string();
		 }},
		{"samplers", [&](const json &v, const std::string &n) { return read_samplers(v, n, out.samplers); }},
		{"samples", [&](const json &v, const std::string &n) { return read_count(v, n, out.samples); }},
		{"sampling_off",
		 [&](const json &v, const std::string &n) { return read_string(v, n, out.sampling_off); }},
		{"exact_sizes_below", fixed(exact_sizes_below, "8192, as format 1 counts sizes")},
		{"alignment_modulus", fixed(alignment_modulus, "64, as format 1 counts alignments")},
		{"processes", [&](const json &v, const std::string &n) { return read_processes(v, n, out.processes); }},
		{"functions", [&](const json &v, const std::string &n) { return read_functions(v, n, out.functions); }},
		{"all", [&](const json &v, const std::string &n) { return read_calls(v, n, out.all); }},
	};
	// Walks the table and not the text, so a key in the text that the table does not name is
	// passed over without a reason.
	for (const auto &[key, read] : fields)
		if (std::string why = each_given(j, "", key, read); !why.empty())
			return why;
	return "";
}

} // namespace trace_layout
