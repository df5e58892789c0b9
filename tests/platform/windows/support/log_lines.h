// The Windows layer's error lines in its own tests: the layer logs through
// win_log_error, which the library's logging defines; the tests define it
// here and keep the lines for the tests to read.
#pragma once

#include <string>

// Every line logged since the last clear, "<function>: <text>" each.
std::string logged_lines();
void clear_logged_lines();
