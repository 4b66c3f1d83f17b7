#!/usr/bin/env python3
"""A way is one file and one row: every routine file in bench/ways/x86_64
is its way's, named after it, with the way's row in ways.json beside it;
every row of a way whose routine is not elsewhere has that file; each file
holds one routine, copy_<name>, and opens with its In/Out/Strategy
comment; and every row holds the fields the build and the tests read, with
a strategy that only the C runtime's ways may lack.

    ways_test.py

A row without its file also stops the build when it is configured
(bench/ways/ways.cmake); a file without a row would be built and never run.
"""

import glob
import json
import os
import re
import unittest

import way_table

with open(way_table.TABLE, encoding="utf-8") as f:
    TABLE = json.load(f)
FILES = sorted(glob.glob(os.path.join(way_table.FOLDER, "*.S")))
# The ways whose routine is this folder's: those whose row names no other.
FOLDER_WAYS = [row["name"] for row in TABLE if "routine" not in row]
TYPES = {"name": str, "routine": str, "description": str, "legend": str, "colour": str, "family": str, "needs": str,
         "string_moves": bool, "vector_bytes": int, "strategy": (list, type(None))}


class Files(unittest.TestCase):
    def test_every_file_is_a_way_with_a_row(self):
        self.assertTrue(FILES, f"no routine in {way_table.FOLDER}")
        for path in FILES:
            name = os.path.basename(path)[:-2]
            with self.subTest(file=path):
                self.assertIn(name, FOLDER_WAYS, f"{path} is the routine of a way {name} with no row in "
                              f"{way_table.TABLE}: add its row there")

    def test_every_way_of_the_folder_has_its_file(self):
        for name in FOLDER_WAYS:
            with self.subTest(way=name):
                self.assertTrue(os.path.exists(way_table.in_folder(name)),
                                f"the way {name} has a row in {way_table.TABLE} but no routine: "
                                f"write copy_{name} in {way_table.in_folder(name)}")

    def test_each_file_holds_its_one_routine_after_its_comment(self):
        for path in FILES:
            name = os.path.basename(path)[:-2]
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with self.subTest(file=path):
                self.assertEqual(re.findall(r"^ENTRY\((\w+)\)", text, re.M), [f"copy_{name}"])
                self.assertEqual(re.findall(r"^END\((\w+)\)", text, re.M), [f"copy_{name}"])
                comment = re.match(r"/\*(.*?)\*/", text, re.S)
                self.assertTrue(comment, f"{path} does not open with its routine's comment")
                for part in (f"copy_{name} - ", "In:", "Out:", "Strategy:"):
                    self.assertIn(f" * {part}", comment.group(1), f"{path}'s opening comment has no {part!r}")


class Rows(unittest.TestCase):
    def test_each_row_has_the_fields_read(self):
        names = [row.get("name") for row in TABLE]
        self.assertEqual(len(names), len(set(names)), f"a way named twice in {way_table.TABLE}")
        for row in TABLE:
            with self.subTest(way=row.get("name")):
                self.assertEqual(set(row) - {"routine"}, set(TYPES) - {"routine"})
                for field, value in row.items():
                    self.assertIsInstance(value, TYPES[field], field)
                self.assertRegex(row["colour"], r"^#[0-9a-f]{6}$")
                self.assertRegex(row["name"], r"^[a-z0-9_]+$")

    def test_only_the_c_runtime_has_no_strategy(self):
        for row in TABLE:
            with self.subTest(way=row["name"]):
                self.assertEqual(row["strategy"] is None, row["family"] == "C runtime",
                                 "a way has a strategy unless it is the C runtime's")

    def test_each_strategy_reads(self):
        for row in TABLE:
            for step in row["strategy"] or []:
                with self.subTest(way=row["name"], step=step):
                    try:
                        way_table.parsed(step)
                    except ValueError as e:
                        self.fail(str(e))


if __name__ == "__main__":
    unittest.main()
