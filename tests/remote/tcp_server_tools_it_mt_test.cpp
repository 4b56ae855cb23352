// The command port while df and free are slow: the stand-in tools are programs of the
// test build, so this runs on the build host only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "remote/cmd_client.h"
#include "remote/cmd_context.h"
#include "remote/cmd_process.h"
#include "remote/tcp_test_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

class SlowTools {
public:
    explicit SlowTools(int delay_ms) {
        std::string ms = std::to_string(delay_ms);
        setenv("TARSA_DF_PROGRAM", TARSA_BINARY_DIR "/tests/fake_df", 1);
        setenv("TARSA_FREE_PROGRAM", TARSA_BINARY_DIR "/tests/fake_free", 1);
        setenv("TARSA_FAKE_DF_DELAY_MS", ms.c_str(), 1);
        setenv("TARSA_FAKE_FREE_DELAY_MS", ms.c_str(), 1);
    }
    ~SlowTools() {
        for (const char* name : {"TARSA_DF_PROGRAM", "TARSA_FREE_PROGRAM", "TARSA_FAKE_DF_DELAY_MS",
                                 "TARSA_FAKE_FREE_DELAY_MS"}) {
            unsetenv(name);
        }
    }
};

// While df and free take 3 s each (a disk that hangs), the tool queries run beside each
// other and nobody else waits for them: 32 clients asking for keep-alive and the lists
// are answered well inside the read deadline, and the tool queries themselves, which
// take longer than that deadline, still get their answers.
TEST(TcpServer, ToolQueriesHoldUpNobody) {
    SlowTools tools(3000);
    CmdContext c;
    TempDir dir;
    vn_copy(c.conf.download_dir, dir.path().c_str());
    for (int i = 0; i < 20; i++) c.add_task(("k" + std::to_string(i)).c_str(), "f.mp4", TASK_DOWNLOADING);
    TestServer s(&c.ctx);
    const int deadline_ms = 2000;

    std::vector<Timed> tool(3);
    std::vector<std::thread> tool_clients;
    const int codes[] = {CMD_GET_PARTITION_INFO, CMD_GET_PARTITION_INFO, CMD_GET_HW_INFO};
    for (int i = 0; i < 3; i++) {
        tool_clients.emplace_back([&, i] { tool[i] = timed_exchange(s.port_text(), cmd_client_request_text(codes[i], nullptr)); });
    }
    std::this_thread::sleep_for(200ms);  // the tools are running

    std::atomic<int> answered{0};
    std::atomic<long long> slowest_ms{0};
    std::vector<std::thread> clients;
    auto until = steady::now() + 2s;
    for (int i = 0; i < 32; i++) {
        clients.emplace_back([&, i] {
            const int code = i % 3 == 0 ? CMD_KEEP_ALIVE : i % 3 == 1 ? CMD_GET_DOWNLOADING_LIST : CMD_GET_FILE_VIDEOS;
            while (steady::now() < until) {
                Timed t = timed_exchange(s.port_text(), cmd_client_request_text(code, nullptr), deadline_ms);
                EXPECT_EQ(t.rc, CMD_CLIENT_OK) << "code " << code;
                if (t.rc == CMD_CLIENT_OK) answered++;
                long long ms = t.took.count();
                long long seen = slowest_ms.load();
                while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
                }
            }
        });
    }
    for (std::thread& t : clients) t.join();
    for (std::thread& t : tool_clients) t.join();
    EXPECT_GT(answered.load(), 32);
    EXPECT_LT(slowest_ms.load(), deadline_ms);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tool[i].rc, CMD_CLIENT_OK);
        EXPECT_GE(tool[i].took, 2900ms);
        EXPECT_LT(tool[i].took, 5500ms) << "the tool queries ran one after the other";
    }
    // The figures are the stand-ins' own.
    EXPECT_NE(tool[0].reply.find(R"(\\\"errorCode\\\":0,\\\"usedSize\\\":2000,\\\"totalSize\\\":7629)"), std::string::npos)
        << tool[0].reply;
    EXPECT_NE(tool[2].reply.find(R"(\\\"Memory_totalSize\\\":124,\\\"Memory_usedSize\\\":61)"), std::string::npos)
        << tool[2].reply;
}

}  // namespace
