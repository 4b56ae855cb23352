// Stand-in for the df utility (TARSA_DF_PROGRAM): prints a header line and one line
// for the directory it is given, in 1 KiB blocks, as df does.
//   TARSA_FAKE_DF_TOTAL_KB  total size (default 7812500, about 7.5 GiB)
//   TARSA_FAKE_DF_USED_KB   used size (default 2048000)
//   TARSA_FAKE_DF_DELAY_MS  the call takes this long first, as on a disk that hangs
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long long setting(const char* name, long long fallback) {
    const char* v = getenv(name);
    return v != nullptr ? atoll(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    usleep(static_cast<useconds_t>(setting("TARSA_FAKE_DF_DELAY_MS", 0)) * 1000);
    long long total = setting("TARSA_FAKE_DF_TOTAL_KB", 7812500);
    long long used = setting("TARSA_FAKE_DF_USED_KB", 2048000);
    const char* dir = argc > 1 ? argv[1] : "/";
    printf("Filesystem     1K-blocks    Used Available Use%% Mounted on\n");
    printf("/dev/sda1      %lld %lld %lld %lld%% %s\n", total, used, total - used, total > 0 ? used * 100 / total : 0,
           dir);
    return 0;
}
