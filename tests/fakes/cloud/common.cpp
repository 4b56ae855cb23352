// Settings, counters, the request log and the small helpers of the fake cloud.
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/cloud.h"

namespace fake_cloud {

// While this is empty, log_line writes nothing.
std::string g_log_path;  // set by main

namespace {
// The mutex guards the settings, the counters and the log appends, because every connection thread
// may call these functions at once.
std::mutex g_mu;
std::map<std::string, std::string> g_settings;
std::map<std::string, long> g_counters;
}  // namespace

std::string setting(const std::string& key, const std::string& def) {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_settings.find(key);
    // An empty stored value counts as unset, so setting a key to "" brings its default back.
    return it == g_settings.end() || it->second.empty() ? def : it->second;
}

long setting_int(const std::string& key, long def) {
    std::string v = setting(key);
    if (v.empty()) return def;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    // The whole text must parse as a decimal number: "3000" gives 3000, while "3s" or "abc" give
    // def.
    return end != nullptr && *end == '\0' ? n : def;
}

void set_setting(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(g_mu);
    g_settings[key] = value;
}

long bump(const std::string& counter) {
    std::lock_guard<std::mutex> g(g_mu);
    // operator[] creates a missing counter at 0, so the first bump returns 1.
    return ++g_counters[counter];
}

long count(const std::string& counter) {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_counters.find(counter);
    // A counter that was never bumped reads 0 without being created.
    return it == g_counters.end() ? 0 : it->second;
}

void log_line(const std::string& line) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_log_path.empty()) return;
    // The file is opened for each line while the mutex is held, so lines from different threads
    // never interleave.
    std::ofstream log(g_log_path, std::ios::app);
    log << line << "\n";
}

void log_request(const Request& req, const std::string& check) {
    // An empty check is logged as "ok". For example, fields di=ab and time=5 on /x give "/x ok
    // di=ab&time=5&", with the trailing "&" kept.
    std::string line = req.path + " " + (check.empty() ? "ok" : check) + " ";
    const auto& list = req.fields.empty() ? req.params : req.fields;
    for (auto& f : list) line += f.first + "=" + f.second + "&";
    log_line(line);
}

Reply apply_mode(const std::string& service, const std::string& mode, Reply reply) {
    if (mode == "silent") {
        reply.kind = Reply::kSilent;
    } else if (mode == "close") {
        reply.kind = Reply::kClose;
    } else if (mode == "garbage") {
        reply.body = "<html>not json";
        reply.content_type = "text/html";
    } else if (mode == "chunked") {
        reply.chunked = true;
    } else if (mode == "slow") {
        reply.delay_ms = static_cast<int>(setting_int(service + ".delay_ms", 3000));
    } else if (mode.size() == 3 && mode[0] >= '1' && mode[0] <= '5' && std::isdigit(static_cast<unsigned char>(mode[1])) &&
               std::isdigit(static_cast<unsigned char>(mode[2]))) {
        // Only three characters with a first digit from 1 to 5 count: "500" sets status 500 and
        // keeps the body, while "600" or "50" leave the reply as it is.
        reply.status = std::atoi(mode.c_str());
    }
    return reply;
}

std::string md5_hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    char out[33];
    // An MD5 digest is 16 bytes, written as two hex digits each. Size 3 leaves room for the NUL,
    // which the next write overwrites.
    for (unsigned i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return std::string(out, 32);
}

std::string percent_decode(const std::string& text, bool plus_is_space) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Two hex digits must follow the '%': "%41" decodes to 'A', while "%4" at the end or "%zz"
        // is copied literally.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else if (plus_is_space && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(const std::string& text, bool plus_is_space) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t amp = text.find('&', start);
        if (amp == std::string::npos) amp = text.size();
        std::string pair = text.substr(start, amp - start);
        size_t eq = pair.find('=');
        // A pair without '=' gets an empty value: "a&b=1" gives (a,"") and (b,"1"). A trailing '&'
        // adds no pair, but "a&&b" adds an empty one.
        out.emplace_back(percent_decode(pair.substr(0, eq), plus_is_space),
                         eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1), plus_is_space));
        start = amp + 1;
    }
    return out;
}

std::string field(const std::vector<std::pair<std::string, std::string>>& list, const char* name) {
    for (auto& f : list)
        if (f.first == name) return f.second;
    // This value lets callers tell an absent field from one that is present but empty; the device
    // check tests its first byte.
    return "\x01missing";
}

std::string json_escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void send_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        // An error or a zero-byte send drops the rest silently. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace fake_cloud
