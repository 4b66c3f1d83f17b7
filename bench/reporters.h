// How the sweep's results leave it: the console table, with the spread of
// every benchmark noted on the way, and the --benchmark_out file, held back
// until the run is over and then put in place whole.
#ifndef COPYBENCH_REPORTERS_H
#define COPYBENCH_REPORTERS_H

#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "progress.h"
#include "whole_file.h"

// A benchmark whose repetitions spread by more than this (the coefficient
// of variation of their throughput) is named as noisy: its figure says as
// much about the machine's other load as about the copy.
constexpr double noisy_cv = 0.05;

struct noise {
	int judged = 0;                                    // benchmarks with a spread to judge
	std::vector<std::pair<double, std::string>> noisy; // cv and name
	static constexpr size_t named = 10;                // the noisiest, by name

	void note(const std::vector<benchmark::BenchmarkReporter::Run> &runs);
	std::string said() const;
};

// The reporter the library would use for the console, noting the spread of
// every benchmark and telling the progress line which are done.  The
// console table is held back until the run is over and then shown sorted
// by name, numbers in it by value: the library would show the benchmarks as
// they finish, in the random order of an interleaved run.  In it, the
// counts are shown as counts: the library would write 2048 as 2.048k and a
// count's spread in percent, and every rate in GB/s, 10^9 bytes a second:
// the library would write its own in 2^30 and the others in 10^9 units
// under the same "G".
class noting_display : public benchmark::BenchmarkReporter {
	std::unique_ptr<benchmark::BenchmarkReporter> shown{benchmark::CreateDefaultDisplayReporter()};
	noise &spread;
	progress_line &progress;
	bool console;
	std::vector<std::vector<Run>> table; // held back, as reported
	std::vector<Run> rows;               // JSON or CSV, held back
	// JSON on standard output, held until it is whole, with these members
	// (report::verdicts_json) after the library's.
	std::string json_members;
	std::ostringstream json;
	void show(const std::vector<Run> &runs);

public:
	// json_members: where standard output is JSON, "" otherwise.
	noting_display(noise &spread, progress_line &progress, bool console, std::string json_members)
	    : spread(spread), progress(progress), console(console), json_members(std::move(json_members))
	{
		if (!this->json_members.empty())
			shown->SetOutputStream(&json);
	}
	bool ReportContext(const Context &c) override { return shown->ReportContext(c); }
	void ReportRuns(const std::vector<Run> &given) override;
	void Finalize() override;
};

// The --benchmark_out file's text, as the library's own reporter for the
// format writes it, with the noisy benchmarks in its context, and in JSON
// the members given (report::verdicts_json) after the library's.
class held_file {
public:
	virtual ~held_file() = default;
	virtual benchmark::BenchmarkReporter *reporter() = 0;
	virtual std::string text() const = 0;
	// Whether any benchmark was reported to it: a listing reports none.
	virtual bool holds_runs() const = 0;
};
std::unique_ptr<held_file> hold_file(const std::string &format, const noise &spread, std::string json_members);

// The library's JSON text as a strict parser reads it, the members given
// after the library's: it escapes no control character but \b \f \n \r
// \t and passes bytes that are not UTF-8 as they came, and a context value
// (a traced program's path) may hold any.
std::string strict_json(const std::string &library_text, const std::string &members);

// The runs as strict JSON can hold them: the coefficient of variation of
// figures that are all 0, 0/0, as 0, and any other counter with no value
// left out.
std::vector<benchmark::BenchmarkReporter::Run> defined(const std::vector<benchmark::BenchmarkReporter::Run> &runs);

#endif
