// Numbers as text, for the programs' own text (JSON is its library's):
// short for a person to read, exact for a program to read back.
#ifndef COPYBENCH_NUMBERS_H
#define COPYBENCH_NUMBERS_H

#include <string>

// Six significant digits, as printf's %g: a table's or a line's figure.
std::string short_number(double x);

// Seventeen significant digits: read back (strtod, JSON), the same double.
std::string exact_number(double x);

#endif
