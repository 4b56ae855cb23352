/*
 * Starts the built tarsa_ctl with the given arguments, sends its standard output and error to
 * files in a temporary folder, optionally interrupts it after a delay, then waits for it to end
 * and returns its status together with both files' contents.
 */
#include "support/ctl_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "support/daemon_process.h"
#include "support/temp_dir.h"

extern char** environ;

CtlRun run_tarsa_ctl(const std::vector<std::string>& args, std::chrono::milliseconds interrupt_after) {
    TempDir tmp;
    std::vector<std::string> argv_s = {TARSA_BINARY_DIR "/tarsa_ctl"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while this
    // function is blocked in waitpid.
    posix_spawn_file_actions_addopen(&fa, 1, tmp.sub("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, tmp.sub("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    CtlRun r;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // When the spawn fails, the result keeps status -1 with empty out and err.
    if (rc != 0) return r;
    if (interrupt_after.count() > 0) {
        std::this_thread::sleep_for(interrupt_after);
        kill(pid, SIGINT);
    }
    int st = 0;
    // tarsa_ctl's own deadline bounds every exchange.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A signal death maps to 128 + signal number, so a run ended by the SIGINT above reports 130.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_file(tmp.sub("out"));
    r.err = read_file(tmp.sub("err"));
    return r;
}
