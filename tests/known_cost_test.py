#!/usr/bin/env python3
"""known-cost (tests/known_cost.c), run briefly: what arguments it takes
and refuses.

    known_cost_test.py KNOWN-COST

A number it cannot read whole, or one its buffers could not be laid out
for, is refused in one line, never measured as another number or copied
past a mapping's end.
"""

import subprocess
import sys
import unittest

KNOWN_COST = None


def run(*args):
    return subprocess.run([KNOWN_COST, *args], capture_output=True, text=True, timeout=120)


class Arguments(unittest.TestCase):
    def test_refused_in_one_line(self):
        cases = [  # why, the arguments
            ("a size with a unit it does not read", ["warm", "4K", "0", "0", "3"]),
            ("a negative size", ["warm", "-1", "0", "0", "3"]),
            ("the largest size there is", ["warm", "18446744073709551615", "0", "0", "3"]),
            ("a size whose buffers' length wraps", ["warm", "9223372036854775808", "0", "0", "3"]),
            ("a size past what strtoull holds", ["warm", "99999999999999999999", "0", "0", "3"]),
            ("no size", ["warm", "", "0", "0", "3"]),
            ("a size of nothing", ["warm", "0", "0", "0", "3"]),
            ("an offset of a line or more", ["warm", "64", "0", "64", "3"]),
            ("a negative offset", ["warm", "64", "-1", "3", "3"]),
            ("rounds with more after them", ["warm", "64", "1", "3", "3x"]),
            ("no rounds", ["warm", "64", "1", "3", "0"]),
            ("rounds past an int", ["warm", "64", "1", "3", "4294967297"]),
            ("a kind there is none of", ["lukewarm", "64", "1", "3", "3"]),
        ]
        for why, args in cases:
            with self.subTest(why):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "known-cost: bad arguments\n")
        r = run("warm", "64", "1", "3")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertRegex(r.stderr, r"^usage: known-cost ")

    def test_a_result_it_cannot_write_is_an_error(self):
        with open("/dev/full", "w") as full:
            r = subprocess.run([KNOWN_COST, "warm", "64", "1", "3", "3"], stdout=full, stderr=subprocess.PIPE,
                               text=True, timeout=120)
        self.assertEqual((r.returncode, r.stderr), (1, "known-cost: cannot write the result\n"))

    def test_each_kind_measures_at_the_odd_placement(self):
        for kind, size in (("warm", "64"), ("flushed", "4096"), ("cold", "65535"), ("warm", "0x1001")):
            with self.subTest(kind=kind, size=size):
                r = run(kind, size, "1", "3", "3")
                self.assertEqual(r.returncode, 0, r.stderr)
                copies = r"\d+" if kind == "warm" else "1"
                self.assertRegex(r.stdout, rf"^{kind} {int(size, 0)} \+1/\+3: plus3 over memcpy \d+\.\d{{4}} "
                                           rf"\(quartiles \d+\.\d{{4}} to \d+\.\d{{4}}\), 3 rounds of {copies} "
                                           r"copies\n$")


if __name__ == "__main__":
    KNOWN_COST = sys.argv.pop(1)
    unittest.main()
