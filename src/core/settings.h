// Settings: the daemon has no configuration file. Every compiled-in path, port,
// address, endpoint, key and long timer is read through these functions, so that an
// environment variable of the same name overrides the default (tests and the run
// script use this). Each module names its settings in its own header; the README
// lists them all.
#pragma once

#include <string>

// The value of environment variable `name`, or `def` when it is unset or empty.
std::string vn_setting(const char* name, const char* def);
// As vn_setting, parsed as a decimal integer; `def` when unset or not a number.
long long vn_setting_int(const char* name, long long def);
