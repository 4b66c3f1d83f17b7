#include "records.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Processes that outlive the program may still be writing: every count is
// read once, whole.
uint64_t load(const uint64_t &counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }

void add_slot(const trace_slot &slot, trace_totals &totals)
{
	for (int f = 0; f < TRACE_FUNCTIONS; f++) {
		const trace_function_counts &c = slot.function[f];
		function_totals &t = totals.functions[f];
		uint64_t calls = 0;
		for (uint64_t n = 0; n < TRACE_EXACT_SIZES; n++)
			if (uint64_t k = load(c.exact_size[n])) {
				t.sizes[n] += k;
				t.bytes += n * k;
				calls += k;
			}
		for (unsigned b = TRACE_FIRST_BUCKET; b < TRACE_SIZE_BUCKETS; b++)
			if (uint64_t k = load(c.size_bucket[b])) {
				t.size_buckets[uint64_t{1} << b] += k;
				calls += k;
			}
		if (calls == 0)
			continue;
		t.calls += calls;
		t.bytes += load(c.bucket_bytes);
		for (unsigned s = 0; s < TRACE_ALIGNMENT; s++)
			for (unsigned d = 0; d < TRACE_ALIGNMENT; d++)
				if (uint64_t k = load(c.alignment[s][d]))
					t.alignments[{s, d}] += k;
		for (int o = 0; o < TRACE_OVERLAPS; o++)
			t.overlap[o] += load(c.overlap[o]);
	}
}

// A process's samples join the share only where it was sampled from its
// start to its end: one that took the sampler's signal for itself stopped
// part way.
void add_samples(const trace_record_header &header, trace_totals &totals)
{
	if (load(header.sampling) != TRACE_SAMPLING_ON)
		return;
	totals.samples += load(header.samples);
	for (int f = 0; f < TRACE_FUNCTIONS; f++)
		totals.functions[f].samples += load(header.copy_samples[f]);
}

void read_record(const std::string &path, trace_totals &totals)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	struct stat st {};
	void *map = MAP_FAILED;
	if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= TRACE_RECORD_BYTES)
		map = mmap(nullptr, TRACE_RECORD_BYTES, PROT_READ, MAP_SHARED, fd, 0);
	close(fd);
	if (map == MAP_FAILED)
		return;
	const auto *header = static_cast<const trace_record_header *>(map);
	if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) == TRACE_RECORD_MAGIC) {
		const auto *slots =
			reinterpret_cast<const trace_slot *>(static_cast<const char *>(map) + TRACE_HEADER_BYTES);
		uint64_t taken = std::min<uint64_t>(load(header->slots_taken), TRACE_SLOTS);
		for (uint64_t i = 0; i < taken; i++)
			add_slot(slots[i], totals);
		add_slot(slots[TRACE_SLOTS], totals);
		add_samples(*header, totals);
		std::string executable(header->executable, strnlen(header->executable, sizeof header->executable));
		totals.processes.push_back({header->pid, header->parent_pid, executable, load(header->threads),
					    load(header->exited) == 1, load(header->sampling), load(header->sampler),
					    load(header->samples)});
	}
	munmap(map, TRACE_RECORD_BYTES);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

} // namespace

trace_totals read_records(const std::string &dir)
{
	trace_totals totals;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return totals;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			read_record(dir + "/" + e->d_name, totals);
	closedir(d);
	// in the order they started, as far as pids tell
	std::stable_sort(totals.processes.begin(), totals.processes.end(),
			 [](const process_summary &a, const process_summary &b) { return a.pid < b.pid; });
	return totals;
}

// The room /dev/shm must have free to hold the records.
constexpr uint64_t shm_room = 1ULL << 30;

std::string make_records_directory(const std::string &prefix, std::string &attempted)
{
	const char *tmp = getenv("TMPDIR");
	struct stat st;
	struct statvfs fs;
	// A record's pages are taken as its counts first touch them, and a
	// page past a full file system ends the program: /dev/shm is taken
	// only with room to spare (a container's is often 64 MiB).
	bool roomy = statvfs("/dev/shm", &fs) == 0 && (uint64_t)fs.f_bavail * fs.f_frsize >= shm_room;
	std::string parent =
		tmp && *tmp ? tmp
		: roomy && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK | X_OK) == 0
			? "/dev/shm"
			: "/tmp";
	attempted = parent + "/" + prefix + ".XXXXXX";
	return mkdtemp(attempted.data()) ? attempted : "";
}

void remove_records(const std::string &dir) { nftw(dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS); }
