/*
 * Formats protocol lines that leave room for CR LF, and redacts URLs for logs.
 */
#include "download/proto_text.h"

#include <cstdio>

#include "core/vn_util.h"

std::string url_redact(const char* url) { return vn_url_for_log(url); }

void proto_format_line(char* line, size_t size, const char* fmt, va_list ap) {
    // With size 8, vsnprintf gets 5 bytes, at most 4 characters plus the terminator.
    vsnprintf(line, size - 3, fmt, ap);
    for (char* p = line; *p != '\0'; ++p)
        if (*p == '\r' || *p == '\n') *p = ' ';
}
