// Stand-in for the router's configuration tool: "tarsa_db get <key>" prints the value
// of <key> from a key=value file and exits 0; an unknown key prints nothing and exits 1.
//   TARSA_FAKE_DB_FILE  the key=value file (one pair a line; "\n" and "\r" in a value
//                       are printed as line ends, to imitate a tool printing several lines)
//   TARSA_FAKE_DB_HANG  when set to 1, sleeps instead of answering (a hung tool)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char c = v[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* hang = getenv("TARSA_FAKE_DB_HANG");
    if (hang != nullptr && strcmp(hang, "1") == 0) {
        for (;;) pause();
    }
    if (argc != 3 || strcmp(argv[1], "get") != 0) {
        fprintf(stderr, "usage: tarsa_db get <key>\n");
        return 2;
    }
    const char* file = getenv("TARSA_FAKE_DB_FILE");
    if (file == nullptr) return 1;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos || line.compare(0, eq, argv[2]) != 0 || eq != strlen(argv[2])) continue;
        std::string value = unescape(line.substr(eq + 1));
        printf("%s\n", value.c_str());
        return 0;
    }
    return 1;
}
