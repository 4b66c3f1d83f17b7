#include "program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The shell's statuses: 127 for a program not found, 126 for one found but
// not run.
constexpr int not_found = 127;
constexpr int cannot_run = 126;

// The interpreter a "#!" line names, or "" if the file does not start with one.
std::string script_interpreter(int fd)
{
	char line[256];
	ssize_t n = pread(fd, line, sizeof line - 1, 0);
	if (n < 2 || line[0] != '#' || line[1] != '!')
		return "";
	line[n] = '\0';
	char *p = line + 2;
	p += strspn(p, " \t");
	return std::string(p, strcspn(p, " \t\n"));
}

// Why the dynamic loader would not preload the library into this
// executable, or "" if it would.  Scripts are judged by their interpreter,
// as the kernel nests them (at most a few deep).
std::string why_untraceable(const std::string &path, int depth)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0)
		return strerror(errno);
	if (!S_ISREG(st.st_mode))
		return "not a regular file";
	if (access(path.c_str(), X_OK) != 0)
		return "not executable";
	// Secure execution: the loader ignores LD_PRELOAD for these.
	if (st.st_mode & S_ISUID)
		return "set-user-ID: the dynamic loader would ignore the tracing library";
	if (st.st_mode & S_ISGID)
		return "set-group-ID: the dynamic loader would ignore the tracing library";
	if (getxattr(path.c_str(), "security.capability", nullptr, 0) >= 0)
		return "has file capabilities: the dynamic loader would ignore the tracing library";
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return strerror(errno);
	std::string why;
	std::string interpreter = script_interpreter(fd);
	Elf64_Ehdr elf{};
	if (!interpreter.empty()) {
		why = depth >= 4 ? "scripts nested too deep" : why_untraceable(interpreter, depth + 1);
		if (!why.empty())
			why = "its interpreter " + interpreter + ": " + why;
	} else if (pread(fd, &elf, sizeof elf, 0) != sizeof elf || memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0) {
		why = "not an ELF executable or a script";
	} else if (elf.e_ident[EI_CLASS] != ELFCLASS64 || elf.e_machine != EM_X86_64) {
		why = "not an x86-64 program: the tracing library cannot be loaded into it";
	} else {
		// A program with no dynamic loader named (PT_INTERP) is statically
		// linked, static-pie included: nothing would load the library.
		bool dynamic = false;
		for (unsigned i = 0; i < elf.e_phnum && !dynamic; i++) {
			Elf64_Phdr ph{};
			off_t at = static_cast<off_t>(elf.e_phoff + static_cast<Elf64_Off>(i) * elf.e_phentsize);
			if (pread(fd, &ph, sizeof ph, at) != sizeof ph)
				break;
			dynamic = ph.p_type == PT_INTERP;
		}
		if (!dynamic)
			why = "statically linked: no dynamic loader would load the tracing library";
	}
	close(fd);
	return why;
}

} // namespace

program_lookup find_traceable_program(const std::string &name)
{
	program_lookup found;
	if (name.empty()) {
		found.refusal = "an empty program name";
		found.status = not_found;
		return found;
	}
	if (name.find('/') != std::string::npos) {
		found.path = name;
	} else {
		// As execvp searches: each PATH entry in turn, an empty one being
		// the current directory; the first executable file wins.
		const char *path_env = getenv("PATH");
		std::string dirs = path_env ? path_env : "/usr/local/bin:/bin:/usr/bin";
		size_t start = 0;
		while (found.path.empty() && start <= dirs.size()) {
			size_t end = dirs.find(':', start);
			if (end == std::string::npos)
				end = dirs.size();
			std::string dir = dirs.substr(start, end - start);
			std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
			struct stat st {};
			if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
			    access(candidate.c_str(), X_OK) == 0)
				found.path = candidate;
			start = end + 1;
		}
	}
	struct stat st {};
	if (found.path.empty() || stat(found.path.c_str(), &st) != 0) {
		found.refusal = "not found";
		found.status = not_found;
		return found;
	}
	found.refusal = why_untraceable(found.path, 0);
	if (!found.refusal.empty())
		found.status = cannot_run;
	return found;
}
