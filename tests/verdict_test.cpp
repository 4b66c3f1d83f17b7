// The sweep's verdict on made-up rounds (tests/data/verdict_cases.json):
// each case's leader, next, verdict and ratio as worked out by hand, the
// same table the plot's rule is held to (verdict_cases_test.py); and the
// line that says a verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "verdicts.h"

namespace {

// Turns each JSON case into the ways, same-code pairs and margin that verdicts::decide takes, then
// compares the outcome with the answers kept in the same case. The table is parsed anew on each
// call, so the tests share no state, and a missing or malformed file throws out of the test that
// asked. Keys read with at() must be present; those read with value() may be left out.
nlohmann::json cases()
{
	std::ifstream in(VERDICT_CASES);
	return nlohmann::json::parse(in).at("cases");
}

std::vector<verdicts::way> ways_of(const nlohmann::json &c)
{
	std::vector<std::string> settings = c.value("settings", std::vector<std::string>{});
	std::vector<verdicts::way> ways;
	for (const nlohmann::json &w : c.at("ways")) {
		std::string name = w.at("name");
		bool setting = std::find(settings.begin(), settings.end(), name) != settings.end();
		// Filled by position: the order here must follow the fields of verdicts::way.
		ways.push_back({name, w.at("rates").get<std::vector<double>>(), w.at("visits").get<std::vector<int>>(),
				w.value("stretches", std::vector<int>{}), setting,
				name == c.value("baseline", std::string())});
	}
	return ways;
}

verdicts::outcome decided(const nlohmann::json &c)
{
	auto same_code = c.value("same_code", std::vector<std::pair<std::string, std::string>>{});
	return verdicts::decide(ways_of(c), same_code, c.at("margin"));
}

TEST(Verdict, CasesWorkedOutByHand)
{
	nlohmann::json all = cases();
	// With no cases the loop below would pass without checking anything.
	ASSERT_FALSE(all.empty());
	for (const nlohmann::json &c : all) {
		SCOPED_TRACE(c.at("name").get<std::string>());
		verdicts::outcome o = decided(c);
		// So each case in the table needs at least two ways left to compare.
		EXPECT_FALSE(o.alone);
		EXPECT_EQ(o.leader, c.at("leader").get<std::string>());
		EXPECT_EQ(o.next, c.at("next").get<std::string>());
		EXPECT_STREQ(paired::name(o.decided), c.at("verdict").get<std::string>().c_str());
		EXPECT_NEAR(o.lead.ratio, c.at("ratio").get<double>(), 1e-9);
		// A case without this key still checks something: that the list is empty.
		EXPECT_EQ(o.open_settings, c.value("open_settings", std::vector<std::string>{}));
		EXPECT_EQ(o.apart, c.value("apart", std::vector<std::string>{}));
	}
}

TEST(Verdict, FewerThanTwoWaysAreAlone)
{
	// memmove is memcpy's code: left out, memcpy has no other to meet.
	std::vector<verdicts::way> ways = {{"memcpy", {10, 10}, {0, 0}, {}}, {"memmove", {12, 12}, {0, 0}, {}}};
	// The pair's first name is the one dropped: memcpy leads below at 10 although memmove has 12.
	EXPECT_TRUE(verdicts::decide(ways, {{"memmove", "memcpy"}}, 0.02).alone);
	EXPECT_FALSE(verdicts::decide(ways, {}, 0.02).alone);
	EXPECT_TRUE(verdicts::decide({ways[0]}, {}, 0.02).alone);
	// and leads its group
	EXPECT_EQ(verdicts::decide(ways, {{"memmove", "memcpy"}}, 0.02).leader, "memcpy");
}

TEST(Verdict, SaidInALine)
{
	const std::pair<const char *, const char *> table[] = {
		{"real lead", "real: avx2_loop over rep_movsb, 1.144 (1.091 to 1.200), 16 rounds"},
		{"too few visits for an interval",
		 "undecided: rep_movsb over memcpy, 1.200 (too few visits for an interval), 16 rounds"},
	};
	nlohmann::json all = cases();
	for (const auto &named : table) {
		const char *name = named.first;
		auto c = std::find_if(all.begin(), all.end(),
				      [&](const nlohmann::json &c) { return c.at("name") == name; });
		// Stops here on a renamed case, before c is dereferenced at the end.
		ASSERT_NE(c, all.end()) << name;
		EXPECT_EQ(verdicts::said(decided(*c), 16), named.second);
	}
	// The verdict here is undecided, yet the line says alone: alone takes precedence.
	EXPECT_EQ(verdicts::said(verdicts::outcome{true, "", "", {}, paired::verdict::undecided, {}, {}}, 4),
		  "alone: no other way to compare, 4 rounds");
}

} // namespace
