// What copybench-sweep reads about the Linux machine it runs on.  What the
// processor can do is bench/cpu.cpp's, read the same way on every x86-64
// system.

#include "machine.h"

#include "cpu.h"
#include "plural.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gnu/libc-version.h>
#include <link.h>
#include <sched.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace machine {

namespace {

std::string transparent_hugepages()
{
	const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
	std::ifstream f(path);
	std::string line;
	if (!std::getline(f, line))
		return std::string("unknown (cannot read ") + path + ")";
	// The kernel brackets the mode in force, so "always [madvise] never" gives "madvise"; a line
	// without brackets is returned whole.
	size_t open = line.find('['), close = line.find(']');
	return open < close && close != std::string::npos ? line.substr(open + 1, close - open - 1) : line;
}

std::string kernel()
{
	utsname u{};
	if (uname(&u) != 0)
		return std::string("unknown: ") + strerror(errno);
	return std::string(u.sysname) + " " + u.release;
}

std::string cpu_affinity()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return std::string("unknown: ") + strerror(errno);
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	if (CPU_COUNT(&set) >= online)
		return "not pinned: all " + counted(online, "online CPU");
	std::string list;
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
		if (!CPU_ISSET(cpu, &set))
			continue;
		// Neighbouring CPUs are folded into a range, so 0, 1, 2 and 5 read "0-2,5"; the outer loop
		// then resumes after the run's last CPU.
		int last = cpu;
		while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
			last++;
		list += (list.empty() ? "" : ",") + std::to_string(cpu) +
			(last > cpu ? "-" + std::to_string(last) : "");
		cpu = last;
	}
	return "pinned to CPU " + list;
}

// The dynamic loader this program was started by, from its PT_INTERP.
std::string program_interpreter()
{
	std::string path;
	dl_iterate_phdr(
		[](dl_phdr_info *info, size_t, void *out) {
			// p_vaddr is relative to where the program was loaded, hence the added dlpi_addr.
			// Without a PT_INTERP entry, as in a static program, path stays empty.
			for (int i = 0; i < info->dlpi_phnum; i++)
				if (info->dlpi_phdr[i].p_type == PT_INTERP)
					*static_cast<std::string *>(out) = reinterpret_cast<const char *>(
						info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
			return 1; // the first object is the program itself
		},
		&path);
	return path;
}

} // namespace

// Runs the program's own loader with --list-diagnostics and picks three thresholds out of its
// output. glibc reads its tunables from the environment at startup, so the answer holds for a
// process started with envp, which need not be this one's environment.
std::string glibc_thresholds(char *const envp[])
{
	std::string loader = program_interpreter();
	if (loader.empty())
		return "not reported: the program has no dynamic loader";
	int out[2];
	// Close-on-exec keeps both pipe ends out of the loader; the copy that adddup2 makes at
	// descriptor 1 does not carry the flag and survives.
	if (pipe2(out, O_CLOEXEC) != 0)
		return std::string("not reported: ") + strerror(errno);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	char *argv[] = {loader.data(), const_cast<char *>("--list-diagnostics"), nullptr};
	pid_t pid;
	int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp);
	posix_spawn_file_actions_destroy(&fa);
	// While this process held the write end open, the read loop would never see end of file.
	close(out[1]);
	std::string text;
	char buf[4096];
	ssize_t n;
	// The output is drained before waitpid, since a child blocked on a full pipe would never exit.
	// After a failed spawn there is nothing to read and no child to wait for.
	while (rc == 0 && ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
		if (n > 0)
			text.append(buf, (size_t)n);
	close(out[0]);
	int status = 0;
	if (rc == 0)
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
	if (rc != 0)
		return "not reported: cannot run " + loader + ": " + strerror(rc);

	std::string found;
	for (const char *key : {"rep_movsb_threshold", "rep_movsb_stop_threshold", "non_temporal_threshold"}) {
		// The leading newline ties the key to the start of a line, and the one put before text
		// lets the first line match too. That shifts positions by one, hence the -1 below: a match
		// at 0 with a 38-character prefix has its value at text[37].
		std::string prefix = std::string("\nx86.cpu_features.") + key + "=";
		size_t at = ("\n" + text).find(prefix);
		if (at == std::string::npos)
			continue;
		// Base 0 takes hexadecimal as well as decimal: "0x800" becomes 2048.
		unsigned long long v = strtoull(text.c_str() + at + prefix.size() - 1, nullptr, 0);
		found += (found.empty() ? "" : " ") + std::string(key) + "=" + std::to_string(v);
	}
	return found.empty() ? "not reported by " + loader + " --list-diagnostics" : found;
}

std::vector<std::pair<std::string, std::string>> context()
{
	const char *tunables = getenv("GLIBC_TUNABLES");
	std::vector<std::pair<std::string, std::string>> lines = cpu_context(read_cpu());
	lines.insert(lines.end(), {
					  {"cpu_affinity", cpu_affinity()},
					  {"kernel", kernel()},
					  {"transparent_hugepages", transparent_hugepages()},
					  {"libc", std::string("glibc ") + gnu_get_libc_version()},
					  {"glibc_tunables", tunables ? tunables : "not set"},
					  {"glibc_memcpy_thresholds", glibc_thresholds(environ)},
				  });
	return lines;
}

std::vector<std::pair<std::string, std::string>> same_code()
{
	// dlsym runs an ifunc's resolver, and so gives the code a call reaches.
	void *memmove_code = dlsym(RTLD_DEFAULT, "memmove"), *memcpy_code = dlsym(RTLD_DEFAULT, "memcpy");
	// The null test keeps two failed lookups from passing as the same code.
	if (memmove_code && memmove_code == memcpy_code)
		return {{"memmove", "memcpy"}};
	return {};
}

} // namespace machine
