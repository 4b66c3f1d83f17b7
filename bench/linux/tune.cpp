#include "tune.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "benchmarks.h"
#include "machine.h"
#include "numbers.h"
#include "program.h"
#include "sizes.h"
#include "slices.h"
#include "steady.h"
#include "trials.h"
#include "ways.h"

extern char **environ;

namespace tune {

namespace {

std::string hex(size_t n)
{
	char s[32];
	snprintf(s, sizeof s, "%#zx", n);
	return s;
}

bool write_all(int fd, const std::string &text)
{
	for (size_t done = 0; done < text.size();) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

// One line from fd, without its newline; false at its end.
bool read_line(int fd, std::string &line)
{
	line.clear();
	for (char c;;) {
		ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		if (c == '\n')
			return true;
		line += c;
	}
}

std::string one_line(std::string text)
{
	for (char &c : text)
		if (c == '\n')
			c = ' ';
	return text;
}

// This process's environment but for GLIBC_TUNABLES, which is tunable
// where that is not empty: a setting's children hold theirs alone, the
// baselines none.
std::vector<std::string> environment(const std::string &tunable)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "GLIBC_TUNABLES=", 15) != 0)
			env.emplace_back(*e);
	if (!tunable.empty())
		env.push_back("GLIBC_TUNABLES=" + tunable);
	return env;
}

std::vector<char *> pointers(std::vector<std::string> &env)
{
	std::vector<char *> envp;
	envp.reserve(env.size() + 1);
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	return envp;
}

// The thresholds glibc chose for a process of the environment tunable
// gives, from its loader's own report (the copy reads variables glibc
// keeps to itself, and REP MOVSB's stop is no tunable to list): false
// where it does not report all three.
bool thresholds_under(const std::string &tunable, thresholds &t)
{
	std::vector<std::string> env = environment(tunable);
	std::string said = machine::glibc_thresholds(pointers(env).data());
	int found = 0;
	for (auto [key, at] : {std::pair{"rep_movsb_threshold=", &t.movsb},
			       {"rep_movsb_stop_threshold=", &t.movsb_stop},
			       {"non_temporal_threshold=", &t.non_temporal}}) {
		size_t i = (" " + said).find(std::string(" ") + key);
		if (i != std::string::npos) {
			*at = (size_t)strtoull(said.c_str() + i + strlen(key), nullptr, 10);
			found++;
		}
	}
	return found == 3;
}

} // namespace

std::vector<setting> settings(size_t l1d, size_t largest, std::string &left_out)
{
	std::vector<setting> tried;
	if (largest) {
		for (size_t share : {4, 2})
			tried.push_back({"memcpy@nt=" + sizes::name(largest / share),
					 "glibc.cpu.x86_non_temporal_threshold=" + hex(largest / share),
					 "glibc's memcpy with non-temporal stores from " + sizes::name(largest / share),
					 {}});
		tried.push_back({"memcpy@movsb_stop=" + sizes::name(largest / 2),
				 "glibc.cpu.x86_rep_movsb_stop_threshold=" + hex(largest / 2),
				 "glibc's memcpy with REP MOVSB up to " + sizes::name(largest / 2),
				 {}});
	}
	if (l1d)
		tried.push_back({"memcpy@movsb=" + sizes::name(l1d / 2),
				 "glibc.cpu.x86_rep_movsb_threshold=" + hex(l1d / 2),
				 "glibc's memcpy with REP MOVSB from " + sizes::name(l1d / 2),
				 {}});
	std::vector<setting> out{
		{baseline, "", "glibc's memcpy as it is, in child processes: what each setting is judged against", {}},
		{again,
		 "",
		 std::string("glibc's memcpy as it is, in other child processes, judged against ") + baseline +
			 ": the verdicts' own level",
		 {}}};
	left_out.clear();
	thresholds as_is;
	bool known = thresholds_under("", as_is);
	for (setting &s : tried) {
		thresholds under;
		// Where glibc does not say, every size might change.
		s.reach = known && thresholds_under(s.tunable, under) ? reach(as_is, under)
								      : std::vector<span>{{0, SIZE_MAX}};
		if (s.reach.empty())
			left_out += (left_out.empty() ? "" : "; ") + s.way + ": " + s.tunable +
				    " moves none of this C library's thresholds";
		else
			out.push_back(std::move(s));
	}
	// The second baseline shows the verdicts' level wherever a setting's
	// verdict counts.
	std::vector<span> any;
	for (const setting &s : out)
		any.insert(any.end(), s.reach.begin(), s.reach.end());
	out[1].reach = joined(any);
	return out;
}

const char *refused() { return nullptr; }

struct child::process {
	pid_t pid = -1;
	int to = -1, from = -1;
};

child::child(const setting &s, int cpu) : s(s)
{
	// A child that ended is said as such (read_line, write_all), not by
	// a SIGPIPE that would end the sweep unannounced.
	signal(SIGPIPE, SIG_IGN);
	std::vector<std::string> env = environment(s.tunable);
	std::vector<char *> envp = pointers(env);
	std::string self = "/proc/self/exe", flag = "--serve-trials=" + std::to_string(cpu);
	char *argv[] = {self.data(), flag.data(), nullptr};
	for (int i = 0; i < processes && why.empty(); i++) {
		p.push_back(std::make_unique<process>());
		int in[2], out[2];
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
			why = std::string("cannot make a pipe: ") + strerror(errno);
			return;
		}
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, in[0], 0);
		posix_spawn_file_actions_adddup2(&fa, out[1], 1);
		int rc = posix_spawn(&p.back()->pid, argv[0], &fa, nullptr, argv, envp.data());
		posix_spawn_file_actions_destroy(&fa);
		close(in[0]);
		close(out[1]);
		p.back()->to = in[1], p.back()->from = out[0];
		if (rc != 0) {
			why = std::string("cannot start a child: ") + strerror(rc);
			p.back()->pid = -1;
		}
	}
}

child::~child()
{
	for (const std::unique_ptr<process> &one : p) {
		if (one->to >= 0)
			close(one->to);
		if (one->from >= 0)
			close(one->from);
	}
	for (const std::unique_ptr<process> &one : p)
		if (one->pid > 0)
			while (waitpid(one->pid, nullptr, 0) < 0 && errno == EINTR)
				;
}

// Every process's copy is checked: each is a copy of its own.
buffers::check_result child::check(size_t size, size_t src_offset, size_t dest_offset)
{
	std::string reply;
	for (const std::unique_ptr<process> &one : p) {
		if (!why.empty() ||
		    !write_all(one->to, "check " + std::to_string(size) + " " + std::to_string(src_offset) + " " +
						std::to_string(dest_offset) + "\n") ||
		    !read_line(one->from, reply)) {
			if (why.empty())
				why = "the child process ended";
			return {buffers::check_result::could_not_run, why};
		}
		if (reply == "ok")
			continue;
		bool wrong = reply.rfind("wrong ", 0) == 0;
		return {wrong ? buffers::check_result::wrong_copy : buffers::check_result::could_not_run,
			reply.substr(reply.find(' ') + 1)};
	}
	return {};
}

size_t child::take_turn()
{
	size_t now = turn;
	turn = (turn + 1) % std::max<size_t>(p.size(), 1);
	return now;
}

timed child::trial(size_t which, rounds::kind k, size_t size, size_t src_offset, size_t dest_offset, long long copies,
		   int slices, bool check)
{
	timed t;
	if (!why.empty() || which >= p.size()) {
		t.failed = why.empty() ? "no such child process" : why;
		return t;
	}
	process &one = *p[which];
	std::string reply;
	char command[160];
	snprintf(command, sizeof command, "trial %d %zu %zu %zu %lld %d %d\n", (int)k, size, src_offset, dest_offset,
		 copies, slices, check ? 1 : 0);
	// One process ended takes its way out whole, as its turns would
	// otherwise leave groups measured or not by chance.
	if (!write_all(one.to, command) || !read_line(one.from, reply)) {
		t.failed = why = "the child process ended";
		return t;
	}
	if (reply.rfind("fail ", 0) == 0)
		t.failed = reply.substr(5);
	else if (sscanf(reply.c_str(), "ok %lf %lf %lf %lf", &t.t0, &t.t1, &t.faults, &t.cpu) != 4)
		t.wrong = reply.rfind("wrong ", 0) == 0 ? reply.substr(6) : "the child said: " + reply;
	return t;
}

namespace {

// The child's buffers of the group under way, kept from trial to trial.
struct held_buffers {
	std::unique_ptr<trials::own_buffers> b;
	size_t src = 0, dest = 0;

	trials::own_buffers &of(size_t size, size_t src_offset, size_t dest_offset)
	{
		if (!b || b->size != size || src != src_offset || dest != dest_offset) {
			b.reset();
			b = std::make_unique<trials::own_buffers>(size, src_offset, dest_offset, 0);
			src = src_offset, dest = dest_offset;
		}
		return *b;
	}
};

// One trial as the sweep's thread would make it, memcpy's very timed loop
// in the sweep (code elsewhere would sit otherwise against the fetch and
// branch units); the reply.  Its one way is memcpy, which does not swing
// fifty-fold as non-temporal stores of a few bytes do: its trials run
// whole.
std::string trial_served(held_buffers &held, rounds::kind k, size_t size, size_t src, size_t dest, long long copies,
			 int slices, bool check)
{
	trials::timing whole{HUGE_VAL, nullptr};
	std::unique_ptr<trials::trial> t;
	if (k == rounds::kind::cold) {
		t = trials::cold_trial(batch<libc_memcpy>, size, src, dest, 0, whole, nullptr);
	} else {
		trials::own_buffers &b = held.of(size, src, dest);
		if (!b.m)
			return "fail " + one_line(b.m.error);
		t = k == rounds::kind::warm ? trials::warm_trial(b, batch<libc_memcpy>, size, whole)
					    : trials::flushed_trial(b, batch<libc_memcpy>, size, whole);
	}
	trials::stamp s;
	if (std::string why = t->prepare(check); !why.empty())
		return "fail " + one_line(why);
	if (std::string why = t->time(copies, slices, s); !why.empty())
		return "fail " + one_line(why);
	if (std::string w = t->check(); !w.empty())
		return "wrong " + one_line(w);
	// Read back by the sweep as the doubles they are.
	return "ok " + exact_number(s.t0) + " " + exact_number(s.t1) + " " + exact_number(s.faults) + " " +
	       exact_number(s.cpu);
}

// The reply to one line of the sweep's.
std::string served(held_buffers &held, const std::string &line)
{
	int kind = 0, check = 0, slices = 1;
	size_t size = 0, src = 0, dest = 0;
	long long copies = 0;
	rounds::kind k;
	if (sscanf(line.c_str(), "check %zu %zu %zu", &size, &src, &dest) == 3) {
		buffers::check_result r = buffers::check_copy(libc_memcpy, size, src, dest);
		if (!r.failure)
			return "ok";
		return std::string(r.failure == buffers::check_result::wrong_copy ? "wrong " : "fail ") +
		       one_line(r.why);
	}
	if (sscanf(line.c_str(), "trial %d %zu %zu %zu %lld %d %d", &kind, &size, &src, &dest, &copies, &slices,
		   &check) != 7)
		return "fail the child cannot read: " + one_line(line);
	if (!rounds::kind_of(kind, k) || k == rounds::kind::mix)
		return "fail the child makes warm, cold and flushed trials, not: " + one_line(line);
	if (slices < 1 || slices > slices::most || copies % slices != 0)
		return "fail the child wants a trial's slices from 1 to " + std::to_string(slices::most) +
		       " and a whole number of copies each: " + one_line(line);
	return trial_served(held, k, size, src, dest, copies, slices, check != 0);
}

} // namespace

int serve(int cpu)
{
	cpu_set_t one;
	CPU_ZERO(&one);
	if (cpu >= 0 && cpu < CPU_SETSIZE)
		CPU_SET(cpu, &one);
	if (cpu < 0 || cpu >= CPU_SETSIZE || sched_setaffinity(0, sizeof one, &one) != 0) {
		fprintf(stderr, "%s: --serve-trials: cannot run on CPU %d\n", program, cpu);
		return 1;
	}
	held_buffers held;
	for (std::string line; read_line(0, line);)
		if (!write_all(1, served(held, line) + "\n"))
			return 1;
	return 0;
}

} // namespace tune
