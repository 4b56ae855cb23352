// The DLNA tool runs happen without ctx->lock: while a slow event tool announces
// finished files, the command port's processor and the local socket keep answering,
// and an address comes back only to the record it was asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "remote/cmd_client.h"
#include "remote/cmd_process.h"
#include "router/local_control.h"
#include "tasks_env.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* kUrlBase = "http://127.0.0.1:8200/MediaItems/";

// The event tool stand-in, taking `delay_ms` per call and logging each call.
struct SlowDlna : TasksEnv {
    void use_tool(int delay_ms) {
        setenv("TARSA_EVENT_PROGRAM", TARSA_BINARY_DIR "/tests/tarsa_event", 1);
        setenv("TARSA_FAKE_EVENT_LOG", event_log().c_str(), 1);
        setenv("TARSA_FAKE_EVENT_DELAY_MS", std::to_string(delay_ms).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARSA_FAKE_EVENT_LOG");
        unsetenv("TARSA_FAKE_EVENT_DELAY_MS");
        TasksEnv::TearDown();
    }
    // Lists `name` (present on the disk) without an address.
    void list_file(const std::string& name) {
        write_text(dl() + "/" + name, "video");
        auto* f = new FileInfo{};
        vn_copy(f->filename, name.c_str());
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        add_file_info(files(), f);
    }
    std::string address_of(const std::string& name) {
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        FileNode* n = find_file_by_name(files(), name.c_str());
        return n != nullptr ? n->data->dlna_url : "<not listed>";
    }
};

TEST_F(SlowDlna, QueriesAnswerWhileFinishedFilesAreAnnounced) {
    use_tool(2000);
    ctx->conf->limit_tasks = 20;
    for (int i = 0; i < 20; ++i) {
        std::string name = "f" + std::to_string(i) + ".mp4";
        VantoNodeInfo* t = add("k" + std::to_string(i), name);
        ASSERT_NE(t, nullptr);
        write_text(dl() + "/" + name, "video");
        svc.report(t, DL_STATE_FINISHED, 0, 4096, 4096, name.c_str());
    }
    // The main thread as the event loop runs it: one status pass under the lock lists
    // all 20, then they are announced one by one with the lock let go.
    std::atomic<bool> listed{false};
    std::thread main_thread([&] {
        {
            std::lock_guard<std::recursive_mutex> guard(ctx->lock);
            update_download_status(ctx.get());
        }
        listed = true;
        dlna_run_queued(ctx.get());
    });
    while (!listed.load()) std::this_thread::sleep_for(5ms);

    const std::string task_list = cmd_client_request_text(CMD_GET_DOWNLOADING_LIST, nullptr);
    const std::string file_list = cmd_client_request_text(CMD_GET_FILE_VIDEOS, nullptr);
    const local_request get_dir = local_parse_request("\"103\"", 5);
    auto slowest = 0ms;
    bool listed_all = false;
    for (auto until = steady::now() + 3s; steady::now() < until; std::this_thread::sleep_for(20ms)) {
        auto t0 = steady::now();
        std::unique_ptr<char, decltype(&free)> tasks(vn_cmd_process(ctx.get(), task_list.c_str()), free);
        std::unique_ptr<char, decltype(&free)> files_reply(vn_cmd_process(ctx.get(), file_list.c_str()), free);
        local_reply dir = do_local_command(ctx.get(), get_dir);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0));
        ASSERT_TRUE(tasks && files_reply);
        EXPECT_EQ(dir.text, std::string("dl") + '\0');
        if (std::string(files_reply.get()).find("f19.mp4") != std::string::npos) listed_all = true;
    }
    EXPECT_LT(slowest, 100ms);
    EXPECT_TRUE(listed_all) << "the files are listed before they are announced";

    // Ending the daemon ends the announcements after the call under way.
    auto t0 = steady::now();
    ctx->exit_flag = 1;
    main_thread.join();
    EXPECT_LT(steady::now() - t0, 3s);
    EXPECT_EQ(list()->total_num, 0);
    EXPECT_EQ(files()->count, 20);
    EXPECT_EQ(address_of("f0.mp4"), std::string(kUrlBase) + "f0.mp4");
    EXPECT_EQ(address_of("f19.mp4"), "");  // never asked: the next check will
}

// A record removed or renamed while its address is being asked for is left alone; the
// records around it get theirs.
TEST_F(SlowDlna, AnAddressGoesOnlyToTheRecordItWasAskedFor) {
    struct Case {
        const char* what;
        void (*change)(FileList* files, FileNode* b);
        const char* record;   // the name the record of b has afterwards, "" when gone
    } cases[] = {
        {"removed", [](FileList* files, FileNode* b) { delete_file_node(files, b); }, ""},
        {"renamed", [](FileList*, FileNode* b) { vn_copy(b->data->filename, "b2.mp4"); }, "b2.mp4"},
    };
    use_tool(300);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ::unlink(event_log().c_str());
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) list_file(name);
        std::thread main_thread([&] { check_dlna_url(ctx.get(), 1); });
        // Once b's call is under way, another thread changes b's record.
        const std::string b_call = "[get_dlna] [" + dl() + "/b.mp4]";
        for (int i = 0; i < 300 && read_text(event_log()).find(b_call) == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        {
            std::lock_guard<std::recursive_mutex> guard(ctx->lock);
            FileNode* b = find_file_by_name(files(), "b.mp4");
            ASSERT_NE(b, nullptr);
            k.change(files(), b);
        }
        main_thread.join();
        EXPECT_EQ(address_of("a.mp4"), std::string(kUrlBase) + "a.mp4");
        EXPECT_EQ(address_of("c.mp4"), std::string(kUrlBase) + "c.mp4");
        EXPECT_EQ(address_of("b.mp4"), "<not listed>");
        if (k.record[0] != '\0') {
            EXPECT_EQ(address_of(k.record), "");
        }
        std::lock_guard<std::recursive_mutex> guard(ctx->lock);
        while (files()->head != nullptr) delete_file_node(files(), files()->head);
    }
}

}  // namespace
