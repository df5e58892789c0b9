// Running independent tools (the openssl command, Python's cryptography
// package) from tests as oracles. Arguments are hex or fixed words the tests
// make, never outside input.
#pragma once

#include <string>

// Runs a shell command and returns its standard output; *ok tells whether it
// exited with status 0. With trim set, trailing line breaks are dropped.
std::string run_command(const std::string& cmd, bool* ok, bool trim = true);

// "python3" when a Python with the cryptography package is on the path,
// else "" (tests that need it skip).
const std::string& python_with_cryptography();
