// Text helpers shared by the protocol files (HTTP, FTP) and the connection layer:
// protocol lines that cannot smuggle a second line, and URLs fit for a log.
//
// Pure functions; any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Formats one protocol line (an FTP command or an HTTP header) into line[size], size >= 4,
// leaving room for the CR LF the caller appends. Line breaks inside the text become spaces,
// so that a value can never start a second command or header.
void proto_format_line(char* line, size_t size, const char* fmt, va_list ap);

// `url` as log lines show it (vn_url_for_log: no password, no query).
std::string url_redact(const char* url);
