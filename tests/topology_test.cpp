// The CPU layout read from a made-up sysfs, and the order a run with
// threads takes its CPUs in: two memory nodes of four cores, each core two
// SMT siblings (CPU c and c + 8), as many servers number them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "scaling.h"
#include "topology.h"

namespace {

void put(const std::string &path, const std::string &text)
{
	for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
		mkdir(path.substr(0, at).c_str(), 0755);
	std::ofstream(path) << text << "\n";
}

// A directory of its own under the system's temporary one, removed whole
// with the object: the made-up sysfs trees are written into it.
struct scratch {
	std::string dir;
	scratch()
	{
		std::string name = (std::filesystem::temp_directory_path() / "topology-XXXXXX").string();
		dir = mkdtemp(name.data());
	}
	~scratch() { std::filesystem::remove_all(dir); }
	scratch(const scratch &) = delete;
	scratch &operator=(const scratch &) = delete;
};

class two_nodes : public testing::Test {
protected:
	static std::unique_ptr<scratch> tree;
	static std::string system;
	static void SetUpTestSuite()
	{
		tree = std::make_unique<scratch>();
		system = tree->dir + "/system";
		for (int c = 0; c < 16; c++) {
			std::string t = system + "/cpu/cpu" + std::to_string(c) + "/topology/";
			int core = c % 8;
			put(t + "core_id", std::to_string(core % 4));
			put(t + "physical_package_id", std::to_string(core / 4));
			put(t + "thread_siblings_list", std::to_string(core) + "," + std::to_string(core + 8));
		}
		put(system + "/node/node0/cpulist", "0-3,8-11");
		put(system + "/node/node1/cpulist", "4-7,12-15");
		put(system + "/node/node0/meminfo", "Node 0 MemTotal:       16777216 kB\nNode 0 MemFree: 1 kB");
		put(system + "/node/node1/meminfo", "Node 1 MemTotal:        8388608 kB");
	}
	static void TearDownTestSuite() { tree.reset(); }
	static std::vector<int> all() { return *topology::parse_list("0-15"); }
};
std::unique_ptr<scratch> two_nodes::tree;
std::string two_nodes::system;

TEST_F(two_nodes, reads_each_cpus_node_core_and_siblings)
{
	topology::layout l = topology::read(system, all());
	ASSERT_EQ(l.cpus.size(), 16u);
	ASSERT_EQ(l.nodes.size(), 2u);
	EXPECT_EQ(l.nodes[0].memory, (size_t)16 << 30);
	EXPECT_EQ(l.nodes[1].memory, (size_t)8 << 30);
	for (const topology::cpu &c : l.cpus) {
		SCOPED_TRACE(c.id);
		EXPECT_EQ(c.node, c.id % 8 / 4);
		EXPECT_EQ(c.package, c.id % 8 / 4);
		EXPECT_EQ(c.core, c.id % 4);
		EXPECT_EQ(c.siblings, (std::vector<int>{c.id % 8, c.id % 8 + 8}));
	}
	auto context = topology::context(l);
	EXPECT_EQ(context[0].second, "node 0: CPUs 0-3,8-11, 16384 MiB; node 1: CPUs 4-7,12-15, 8192 MiB");
	EXPECT_EQ(context[1 + 13].second, "node 1, package 1, core 1, siblings 5,13");
}

struct order_case {
	const char *allowed, *order;
};

// One CPU of every core first, the nodes in turn; a core's second CPU only
// once every core has one; a CPU whose sibling may not be used counts as
// its core's first.
const order_case orders[] = {
	{"0-15", "0,4,1,5,2,6,3,7,8,12,9,13,10,14,11,15"},
	{"0-7", "0,4,1,5,2,6,3,7"},
	{"0-3,8-11", "0,1,2,3,8,9,10,11"},
	{"8,1,9", "1,8,9"},
	// 12's sibling 4 may not be used: 12 is its core's first, before 9,
	// the second of core 1
	{"1,9,12", "1,12,9"},
	{"12-15,0", "0,12,13,14,15"},
	{"3,11,7,15", "3,7,11,15"},
};

TEST_F(two_nodes, order_puts_siblings_last_and_takes_the_nodes_in_turn)
{
	topology::layout l = topology::read(system, all());
	for (const order_case &c : orders) {
		SCOPED_TRACE(c.allowed);
		std::vector<int> allowed = *topology::parse_list(c.allowed);
		std::vector<int> got = topology::order(l, allowed), written;
		for (const char *p = c.order; *p; p += *p == ',')
			written.push_back((int)strtol(p, const_cast<char **>(&p), 10));
		EXPECT_EQ(got, written);
	}
}

TEST(topology, a_machine_without_nodes_is_one_node)
{
	scratch tree;
	std::string system = tree.dir + "/system";
	put(system + "/cpu/cpu0/topology/core_id", "0");
	put(system + "/cpu/cpu1/topology/core_id", "1");
	topology::layout l = topology::read(system, {0, 1});
	EXPECT_TRUE(l.nodes.empty());
	EXPECT_EQ(l.cpus[1].node, 0);
	EXPECT_EQ(l.cpus[1].siblings, std::vector<int>{1});
	EXPECT_EQ(topology::order(l, {1, 0}), (std::vector<int>{0, 1}));
}

TEST(topology, cpu_lists)
{
	const std::pair<const char *, std::vector<int>> good[] = {
		{"0", {0}}, {"0-3,8", {0, 1, 2, 3, 8}}, {"10-14", {10, 11, 12, 13, 14}}, {"5,2", {5, 2}}};
	for (const auto &[text, cpus] : good) {
		SCOPED_TRACE(text);
		EXPECT_EQ(topology::parse_list(text), cpus);
	}
	for (const char *bad : {"", ",", "1,", "3-1", "a", "1-", "-1", "1 2", "99999", "1024"})
		EXPECT_FALSE(topology::parse_list(bad)) << bad;
	EXPECT_EQ(topology::list_name({8, 0, 1, 2, 3, 5}), "0-3,5,8");
}

TEST(scaling, one_size_per_band_beyond_l2_and_one_from_memory)
{
	constexpr size_t KiB = 1 << 10, MiB = 1 << 20;
	struct {
		const char *machine;
		std::vector<scaling::cache> caches;
		std::vector<size_t> sizes;
		int threads;
		bool skipped;
	} cases[] = {
		// footprint 2 MiB past the 1 MiB L2; 15 of them, 30 MiB, within L3
		{"1 MiB L2, 32 MiB L3, 15 threads",
		 {{1, 32 * KiB}, {2, MiB}, {3, 32 * MiB}},
		 {MiB, 64 * MiB},
		 15,
		 false},
		{"1 MiB L2, 32 MiB L3, 2 threads",
		 {{1, 32 * KiB}, {2, MiB}, {3, 32 * MiB}},
		 {8 * MiB, 64 * MiB},
		 2,
		 false},
		// 16 threads' footprints past L2 do not fit in L3
		{"2 MiB L2, 32 MiB L3, 16 threads", {{2, 2 * MiB}, {3, 32 * MiB}}, {64 * MiB}, 16, true},
		{"no L3", {{1, 48 * KiB}, {2, 2 * MiB}}, {4 * MiB}, 2, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.machine);
		std::string skipped;
		std::vector<size_t> got;
		for (const auto &[size, band] : scaling::sizes_for(c.caches, c.threads, skipped))
			got.push_back(size);
		EXPECT_EQ(got, c.sizes);
		EXPECT_EQ(!skipped.empty(), c.skipped) << skipped;
	}
}

} // namespace
