"""Whether another user may reach a path: for the tests that run a program
as nobody, which must bring it where nobody can when the build tree lies in
a directory closed to others."""

import os


def reachable_by_others(path):
    """Whether a user without privileges may reach path: every directory
    above it is searchable by others."""
    path = os.path.dirname(os.path.abspath(path))
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)
