// --list-ways: every way of this build, whether this machine runs it, and
// what it is.
#ifndef COPYBENCH_WAYS_LISTING_H
#define COPYBENCH_WAYS_LISTING_H

// Lists every way on standard output; the exit status.
int list_ways();

#endif
