#include "download/proto_text.h"

#include <cstdio>

std::string url_redact(const char* url) {
    if (url == nullptr) return "";
    std::string u = url;
    size_t start = u.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t slash = u.find('/', start);
    size_t at = u.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    if (at != std::string::npos && at >= start && (slash == std::string::npos || at < slash))
        u.replace(start, at - start, "***");
    return u;
}

void proto_format_line(char* line, size_t size, const char* fmt, va_list ap) {
    vsnprintf(line, size - 3, fmt, ap);
    for (char* p = line; *p != '\0'; ++p)
        if (*p == '\r' || *p == '\n') *p = ' ';
}
