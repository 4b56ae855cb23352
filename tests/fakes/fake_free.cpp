// Stand-in for the free utility (TARSA_FREE_PROGRAM): prints the memory table in KiB,
// as free does.
//   TARSA_FAKE_FREE_TOTAL_KB  total memory (default 124000)
//   TARSA_FAKE_FREE_USED_KB   used memory (default 61000)
//   TARSA_FAKE_FREE_DELAY_MS  the call takes this long first
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long long setting(const char* name, long long fallback) {
    const char* v = getenv(name);
    return v != nullptr ? atoll(v) : fallback;
}

}  // namespace

int main() {
    usleep(static_cast<useconds_t>(setting("TARSA_FAKE_FREE_DELAY_MS", 0)) * 1000);
    long long total = setting("TARSA_FAKE_FREE_TOTAL_KB", 124000);
    long long used = setting("TARSA_FAKE_FREE_USED_KB", 61000);
    printf("               total        used        free      shared  buff/cache   available\n");
    printf("Mem:    %12lld %11lld %11lld %11d %11d %11lld\n", total, used, total - used, 0, 0, total - used);
    printf("Swap:              0           0           0\n");
    return 0;
}
