/* The program's build of --try: the table's ways and no others. */
#include "try_extra_ways.h"

#include <stddef.h>

const struct try_extra_way *const try_extra_ways = NULL;
const unsigned try_extra_way_count = 0;
