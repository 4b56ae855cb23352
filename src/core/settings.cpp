/*
 * Reads settings from environment variables; an unset or empty variable gives the default.
 */
#include "core/settings.h"

#include <cerrno>
#include <cstdlib>

std::string vn_setting(const char* name, const char* def) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return def != nullptr ? def : "";
    return v;
}

long long vn_setting_int(const char* name, long long def) {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return def;
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(v, &end, 10);
    // Falls back to def on trailing text ("60s" stops at 's'), no digits at all, or an ERANGE
    // overflow.
    if (errno != 0 || end == v || *end != '\0') return def;
    return n;
}
