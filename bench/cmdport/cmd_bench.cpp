// Load test of the command port: requests per second and latency percentiles for the
// keep-alive command and for the task list with 100 tasks, from concurrent clients on
// loopback, one connection per request; then the keep-alive load again while stalled
// clients (silent, and half a frame) are connected.
//
//   cmd_bench [--clients 32] [--seconds 5] [--tasks 100] [--stalled 8] [--port P] [--only CODE]
//             [--tools DIR [--df-ms 3000] [--event-ms 2000]]
//
// --only 9 or --only 6 runs that command alone (for profiling).
//
// With --tools (the folder holding the fake_df, fake_free and tarsa_event stand-ins)
// both loads run once more under slow tools: df and free take --df-ms, every event
// tool call --event-ms; four clients ask for the partition and hardware figures
// without pause, and a stand-in for the main thread refreshes the DLNA links of 20
// listed videos over and over, as the event loop's DLNA check does.
//
// Without --port the server runs in this process on a free loopback port, with a
// context holding --tasks tasks; with --port it loads a running daemon on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "remote/cmd_client.h"
#include "remote/cmd_frame.h"
#include "remote/cmd_process.h"
#include "remote/cmd_context.h"
#include "remote/tcp_server.h"

namespace {

using steady = std::chrono::steady_clock;

struct Result {
    long requests = 0;
    long failures = 0;
    double seconds = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

Result load(const std::string& port, int code, int clients, double seconds) {
    std::string request = cmd_client_request_text(code, nullptr);
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::vector<long> failures(static_cast<size_t>(clients), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto start = steady::now();
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            std::string reply;
            std::string error;
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = steady::now();
                int rc = cmd_client_exchange("127.0.0.1", port.c_str(), request, 10000, &reply, &error);
                double ms = std::chrono::duration<double, std::milli>(steady::now() - t0).count();
                if (rc == CMD_CLIENT_OK) {
                    lat[static_cast<size_t>(i)].push_back(ms);
                } else {
                    failures[static_cast<size_t>(i)]++;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    Result r;
    r.seconds = std::chrono::duration<double>(steady::now() - start).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    for (long f : failures) r.failures += f;
    r.requests = static_cast<long>(all.size());
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        r.p50_ms = all[all.size() / 2];
        r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        r.max_ms = all.back();
    }
    return r;
}

void print(const char* what, const Result& r) {
    printf("%-34s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  (%ld requests, %ld failed)\n", what,
           r.requests / r.seconds, r.p50_ms, r.p99_ms, r.max_ms, r.requests, r.failures);
    fflush(stdout);
}

unique_fd stalled_client(int port, bool half_frame) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return unique_fd();
    if (half_frame) {
        std::string frame;
        std::string text = cmd_client_request_text(9, nullptr);
        cmd_frame_build(&frame, text.data(), text.size());
        ssize_t ignored = send(fd.get(), frame.data(), frame.size() / 2, MSG_NOSIGNAL);
        (void)ignored;
    }
    return fd;
}

// The slow tools and the work that waits on them, running until destroyed.
class SlowToolLoad {
public:
    SlowToolLoad(CmdContext* c, const std::string& port, const std::string& tools, int df_ms, int event_ms) {
        setenv("TARSA_DF_PROGRAM", (tools + "/fake_df").c_str(), 1);
        setenv("TARSA_FREE_PROGRAM", (tools + "/fake_free").c_str(), 1);
        setenv("TARSA_EVENT_PROGRAM", (tools + "/tarsa_event").c_str(), 1);
        setenv("TARSA_FAKE_DF_DELAY_MS", std::to_string(df_ms).c_str(), 1);
        setenv("TARSA_FAKE_FREE_DELAY_MS", std::to_string(df_ms).c_str(), 1);
        setenv("TARSA_FAKE_EVENT_DELAY_MS", std::to_string(event_ms).c_str(), 1);
        dir_ = std::filesystem::temp_directory_path() / ("cmd_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        {
            std::lock_guard<std::recursive_mutex> guard(c->ctx.lock);
            vn_copy(c->conf.download_dir, dir_.c_str());
            for (int i = 0; i < 20; i++) {
                std::string name = "video-" + std::to_string(i) + ".mp4";
                std::ofstream(dir_ / name) << "video";
                c->add_file(name.c_str(), 1024, "", "", "");
            }
        }
        for (int code : {CMD_GET_PARTITION_INFO, CMD_GET_HW_INFO, CMD_GET_PARTITION_INFO, CMD_GET_HW_INFO}) {
            threads_.emplace_back([this, port, code] {
                std::string request = cmd_client_request_text(code, nullptr);
                while (!stop_.load()) {
                    std::string reply;
                    std::string error;
                    if (cmd_client_exchange("127.0.0.1", port.c_str(), request, 15000, &reply, &error) == CMD_CLIENT_OK) {
                        tool_answers_++;
                    }
                }
            });
        }
        // The event loop's DLNA check, without its timer.
        threads_.emplace_back([this, c] {
            while (!stop_.load()) check_dlna_url(&c->ctx, 1);
        });
    }
    ~SlowToolLoad() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    long tool_answers() const { return tool_answers_.load(); }

private:
    std::filesystem::path dir_;
    std::atomic<bool> stop_{false};
    std::atomic<long> tool_answers_{0};
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    int clients = 32;
    double seconds = 5;
    int tasks = 100;
    int stalled = 8;
    std::string port;
    int only = 0;
    std::string tools;
    int df_ms = 3000;
    int event_ms = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--clients") clients = atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = atof(argv[i + 1]);
        else if (a == "--tasks") tasks = atoi(argv[i + 1]);
        else if (a == "--stalled") stalled = atoi(argv[i + 1]);
        else if (a == "--port") port = argv[i + 1];
        else if (a == "--only") only = atoi(argv[i + 1]);
        else if (a == "--tools") tools = argv[i + 1];
        else if (a == "--df-ms") df_ms = atoi(argv[i + 1]);
        else if (a == "--event-ms") event_ms = atoi(argv[i + 1]);
    }

    std::unique_ptr<CmdContext> c;
    std::unique_ptr<srv_server> srv;
    std::thread server;
    if (port.empty()) {
        c = std::make_unique<CmdContext>();
        vn_copy(c->conf.download_dir, "/tmp");
        for (int i = 0; i < tasks; i++) {
            char key[33];
            snprintf(key, sizeof key, "%032x", i);
            VantoNodeInfo* t = c->add_task(key, ("video-" + std::to_string(i) + ".mp4").c_str(), i % 6, "");
            t->filesize = 1024.0 * 700;
            t->downloaded = 1024.0 * i;
            t->speed = 512;
        }
        srv = std::make_unique<srv_server>();
        tcp_server_init(srv.get(), &c->ctx);
        if (srv_listen(srv.get(), "127.0.0.1", "0") != 0) {
            perror("listen");
            return 1;
        }
        port = std::to_string(srv->port);
        server = std::thread([&] { srv_loop(srv.get()); });
    }
    int deadline_ms = static_cast<int>(vn_setting_int("TARSA_CMD_READ_TIMEOUT_MS", 2000));
    printf("command port 127.0.0.1:%s, %d clients, %.0f s per run, read deadline %d ms\n", port.c_str(), clients,
           seconds, deadline_ms);

    if (only == 0 || only == CMD_KEEP_ALIVE) print("keep-alive (9)", load(port, CMD_KEEP_ALIVE, clients, seconds));
    if (only == 0 || only == CMD_GET_DOWNLOADING_LIST) {
        print("task list (6)", load(port, CMD_GET_DOWNLOADING_LIST, clients, seconds));
    }
    if (only != 0) stalled = -1;

    if (stalled >= 0) {
        std::vector<unique_fd> held;
        for (int i = 0; i < stalled; i++) held.push_back(stalled_client(atoi(port.c_str()), i % 2 == 1));
        Result r = load(port, CMD_KEEP_ALIVE, clients, seconds);
        char what[64];
        snprintf(what, sizeof what, "keep-alive, %d stalled clients", stalled);
        print(what, r);
        printf("slowest request %s the read deadline\n", r.max_ms < deadline_ms ? "stays below" : "EXCEEDS");
    }

    if (!tools.empty() && c) {
        std::unique_ptr<SlowToolLoad> slow = std::make_unique<SlowToolLoad>(c.get(), port, tools, df_ms, event_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // tools under way
        char what[64];
        snprintf(what, sizeof what, "keep-alive, df %d ms, dlna %d ms", df_ms, event_ms);
        Result r = load(port, CMD_KEEP_ALIVE, clients, seconds);
        print(what, r);
        snprintf(what, sizeof what, "task list, df %d ms, dlna %d ms", df_ms, event_ms);
        Result l = load(port, CMD_GET_DOWNLOADING_LIST, clients, seconds);
        print(what, l);
        printf("slowest request %s the read deadline; %ld partition/hardware answers meanwhile\n",
               std::max(r.max_ms, l.max_ms) < deadline_ms ? "stays below" : "EXCEEDS", slow->tool_answers());
        fflush(stdout);
        slow.reset();  // waits for the tool runs under way
    }

    if (srv) {
        srv_stop(srv.get());
        server.join();
        srv_close(srv.get());
    }
    return 0;
}
