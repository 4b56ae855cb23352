// Load of the web page on the router's side: CPU time of tarsa_daemon and of
// `tarsa_ctl serve` while a browser (headless Chromium) keeps the page open on a list
// of 100 tasks, against the same span with no page open. One task downloads (slowly,
// from nginx) and 99 wait behind it, as on a busy router; the daemon logs at its
// default level.
//
//   web_load [--seconds 60] [--tasks 100]
//
// Prints, for each phase, the CPU seconds each process used and its share of one core
// and the command port exchanges the server made (counted by a relay between the two,
// inside this program), and the cost of one task-list request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "support/daemon_process.h"
#include "support/servers.h"
#include "support/temp_dir.h"
#include "support/web_serve.h"

namespace {

using steady = std::chrono::steady_clock;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream rest(text.substr(paren + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i >= 14) ticks += atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Relays command port connections from the web server to the daemon, one at a time,
// and counts them: the number of exchanges the page caused.
class CountingRelay {
public:
    explicit CountingRelay(int daemon_port) : daemon_port_(daemon_port) {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_.get(), 16);
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    long long count() const { return count_.load(); }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void run() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            unique_fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            unique_fd daemon(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a = loopback(daemon_port_);
            if (!client || connect(daemon.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
            count_++;
            relay(client.get(), daemon.get());
        }
    }
    // Copies both ways until both sides have closed (or 10 s of silence).
    static void relay(int a, int b) {
        bool open[2] = {true, true};
        int fds[2] = {a, b};
        char buf[16384];
        while (open[0] || open[1]) {
            pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
            if (poll(p, 2, 10000) <= 0) return;
            for (int i = 0; i < 2; i++) {
                if (!open[i] || p[i].revents == 0) continue;
                ssize_t n = recv(fds[i], buf, sizeof buf, 0);
                if (n <= 0) {
                    open[i] = false;
                    shutdown(fds[1 - i], SHUT_WR);
                } else if (send(fds[1 - i], buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                    return;
                }
            }
        }
    }
    int daemon_port_;
    int port_ = 0;
    unique_fd listener_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> count_{0};
    std::thread thread_;
};

struct sample {
    double daemon_cpu;
    double serve_cpu;
    long long exchanges;
    steady::time_point at;
};

sample take(pid_t daemon, pid_t serve, const CountingRelay& relay) {
    return {cpu_seconds(daemon), cpu_seconds(serve), relay.count(), steady::now()};
}

void report(const char* phase, const sample& a, const sample& b) {
    double wall = std::chrono::duration<double>(b.at - a.at).count();
    printf("%-30s %5.1f s  daemon %6.3f s CPU (%5.2f%% of a core)  serve %6.3f s CPU (%5.2f%%)  %lld exchanges\n",
           phase, wall, b.daemon_cpu - a.daemon_cpu, 100 * (b.daemon_cpu - a.daemon_cpu) / wall,
           b.serve_cpu - a.serve_cpu, 100 * (b.serve_cpu - a.serve_cpu) / wall, b.exchanges - a.exchanges);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    int tasks = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) seconds = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--tasks") == 0) tasks = atoi(argv[i + 1]);
    }

    TempDir www;
    tarsa_test::write_random_file(www.sub("big.mp4"), 64 * 1024 * 1024);
    tarsa_test::NginxServer nginx(www.path(), "limit_rate 200k;");
    if (!nginx.ok()) return fprintf(stderr, "web_load: nginx did not start\n"), 1;
    DaemonProcess d;
    d.set_env("TARSA_LOG_LEVEL", "3");
    if (!d.start() || !d.wait_for_log("TCP thread working")) return fprintf(stderr, "web_load: no daemon\n"), 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    CountingRelay relay(d.cmd_port());
    tarsa_test::CtlServe web(relay.port());
    if (!web.ok()) return fprintf(stderr, "web_load: %s\n", web.output().c_str()), 1;
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(web.port());

    // Task names of a realistic length.
    for (int i = 0; i < tasks; i++) {
        char body[256];
        snprintf(body, sizeof body, R"({"url":"%s","name":"Holiday film part %03d (1080p).mp4"})",
                 nginx.url("/big.mp4?part=" + std::to_string(i)).c_str(), i);
        tarsa_test::HttpReply r = tarsa_test::http_exchange(web.port(), "POST", "/api/add", body, {origin});
        if (r.status != 200) return fprintf(stderr, "web_load: add %d: %d %s\n", i, r.status, r.body.c_str()), 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    tarsa_test::HttpReply list = tarsa_test::http_exchange(web.port(), "GET", "/api/tasks");
    int listed = 0;
    for (size_t at = list.body.find("\"key\""); at != std::string::npos; at = list.body.find("\"key\"", at + 1)) listed++;
    printf("task list: HTTP %d, %d tasks, %zu bytes of JSON\n", list.status, listed, list.body.size());
    if (list.status != 200) return fprintf(stderr, "web_load: %s\n", list.body.c_str()), 1;

    // The cost of one task-list request.
    const int burst = 200;
    sample c0 = take(d.pid(), web.pid(), relay);
    for (int i = 0; i < burst; i++) tarsa_test::http_exchange(web.port(), "GET", "/api/tasks");
    sample c1 = take(d.pid(), web.pid(), relay);
    double wall = std::chrono::duration<double>(c1.at - c0.at).count();
    printf("one task-list request (%d in a row, %.2f s): daemon %.3f ms CPU, serve %.3f ms CPU, %.1f ms wall\n", burst,
           wall, 1000 * (c1.daemon_cpu - c0.daemon_cpu) / burst, 1000 * (c1.serve_cpu - c0.serve_cpu) / burst,
           1000 * wall / burst);

    sample a = take(d.pid(), web.pid(), relay);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sample b = take(d.pid(), web.pid(), relay);
    report("no page open", a, b);

    TempDir profile;
    tarsa_test::ChildProcess browser;
    browser.start({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile.sub("profile"), web.url()},
                  profile.sub("browser.log"));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up and first load
    a = take(d.pid(), web.pid(), relay);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    b = take(d.pid(), web.pid(), relay);
    report("page open (headless Chromium)", a, b);
    browser.stop();
    d.stop();
    return 0;
}
