// The real daemon: messages through the debug feed, files from nginx, the router's
// event tool replaced by its stand-in.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "remote/cmd_client.h"
#include "remote/cmd_process.h"
#include "support/daemon_process.h"
#include "support/servers.h"
#include "support/temp_dir.h"

namespace {

using tarsa_test::NginxServer;

const std::string kKey = "0123456789abcdef0123456789abcdef";

bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}
long long file_size(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// "key=value" for every member of one JSON object, in file order.
std::string members(const cJSON* obj) {
    std::string out;
    for (const cJSON* m = obj != nullptr ? obj->child : nullptr; m != nullptr; m = m->next) {
        out += out.empty() ? "" : " ";
        out += std::string(m->string) + "=";
        if (cJSON_IsString(m)) out += std::string("\"") + m->valuestring + "\"";
        else if (cJSON_IsNumber(m)) out += std::to_string(static_cast<long long>(m->valuedouble));
    }
    return out;
}
std::string first_member_list(const std::string& text) {
    cJSON* root = cJSON_Parse(text.c_str());
    std::string out = cJSON_IsArray(root) && cJSON_GetArraySize(root) == 1 ? members(cJSON_GetArrayItem(root, 0)) : "";
    cJSON_Delete(root);
    return out;
}

struct DaemonTasks : ::testing::Test {
    TempDir www;
    std::string content;
    DaemonProcess d;
    std::string fifo() const { return d.root() + "/feed.fifo"; }
    std::string dl() const { return d.disk_dir() + "/downloads"; }

    void SetUp() override {
        std::mt19937 rng(7);
        content.resize(4 << 20);
        for (char& c : content) c = static_cast<char>(rng());
        std::ofstream(www.sub("movie.mp4"), std::ios::binary) << content;
        d.set_env("TARSA_DEBUG_MESSAGE_FIFO", fifo());
        cmd_port = std::to_string(tarsa_test::free_port());
        d.set_env("TARSA_CMD_PORT", cmd_port);
        d.set_env("TARSA_CMD_BIND", "127.0.0.1");
    }
    std::string cmd_port;
    // The description of a command port reply ("" when the exchange failed).
    std::string query(int code) {
        std::string reply, error, description;
        int response = 0;
        if (cmd_client_exchange("127.0.0.1", cmd_port.c_str(), cmd_client_request_text(code, nullptr), 5000, &reply,
                                &error) != CMD_CLIENT_OK ||
            cmd_client_parse_reply(reply, &response, &description) != CMD_CLIENT_OK)
            return "";
        return description;
    }
    void start() {
        ASSERT_TRUE(d.start());
        ASSERT_TRUE(d.wait_for_log("Enter event_loop")) << d.log();
    }
    void feed(const std::string& line) {
        int fd = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string text = line + "\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
};

// Bytes nginx sent for each GET of `path`, from its access log (combined format).
std::vector<long long> bytes_sent(const std::string& access_log, const std::string& path) {
    std::vector<long long> out;
    std::istringstream in(read_file(access_log));
    std::string line;
    const std::string request = "\"GET " + path + " ";
    while (std::getline(in, line)) {
        size_t at = line.find(request);
        if (at == std::string::npos) continue;
        size_t end = line.find('"', at + 1);
        int status = 0;
        long long bytes = 0;
        if (end != std::string::npos && sscanf(line.c_str() + end + 1, " %d %lld", &status, &bytes) == 2)
            out.push_back(bytes);
    }
    return out;
}

TEST_F(DaemonTasks, DownloadSurvivesAKillAndIsPublishedAndPersisted) {
    TempDir logs;
    NginxServer nginx(www.path(), "access_log " + logs.sub("access.log") + ";");
    ASSERT_TRUE(nginx.ok());
    start();
    feed("speed\t256");
    feed("create\t" + kKey + "\t" + nginx.url("/movie.mp4") + "\tmovie.mp4\tclip-1");
    // Killed once the downloader has saved its resume state.
    ASSERT_TRUE(wait_until([&] { return exists(dl() + "/movie.mp4.bcache.st"); }, 30000)) << d.log();
    ASSERT_GT(file_size(dl() + "/movie.mp4.bcache"), 300 * 1024);
    // Saved at creation, so the task outlives a kill.
    EXPECT_EQ(first_member_list(read_file(dl() + "/.tarsa_daemon_dl.cache")),
              "Refer=\"\" KVO_path=\"\" Type=\"\" Filename=\"movie.mp4\" Url=\"" + nginx.url("/movie.mp4") +
                  "\" id=\"clip-1\" Downloaded=0 Filesize=0 MD5=\"" + kKey + "\"");
    EXPECT_EQ(d.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_LT(file_size(dl() + "/movie.mp4.bcache"), static_cast<long long>(content.size()));

    // Started again, the task comes back from its cache file and completes.
    start();
    const std::string file_cache = dl() + "/.tarsa_daemon_file.cache";
    ASSERT_TRUE(wait_until([&] { return exists(file_cache); }, 30000)) << d.log();
    EXPECT_EQ(read_file(dl() + "/movie.mp4"), content);
    EXPECT_FALSE(exists(dl() + "/movie.mp4.bcache"));
    EXPECT_FALSE(exists(dl() + "/.tarsa_daemon_dl.cache")) << "an empty task list leaves no file";
    // It resumed: the last transfer carried only what was missing.
    std::vector<long long> sent = bytes_sent(logs.sub("access.log"), "/movie.mp4");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_LT(sent.back(), static_cast<long long>(content.size()) - 300 * 1024);
    EXPECT_EQ(first_member_list(read_file(file_cache)),
              "Filename=\"movie.mp4\" id=\"clip-1\" Filesize=4096 MD5=\"" + kKey + "\"");
    // The file is listed at once; its DLNA address follows once the event tool answered.
    EXPECT_TRUE(d.wait_for_log("Add file node: name[movie.mp4] id[clip-1] size[4096.00kB] dlna url["
                               "http://127.0.0.1:8200/MediaItems/movie.mp4]"))
        << d.log();
    // A client sees it in the file list with its DLNA link.
    std::string listed = query(CMD_GET_FILE_VIDEOS);
    EXPECT_NE(listed.find("movie.mp4"), std::string::npos) << listed;
    EXPECT_NE(listed.find("http://127.0.0.1:8200/MediaItems/movie.mp4"), std::string::npos) << listed;
    std::string events = read_file(d.event_log());
    EXPECT_NE(events.find("argc=2 [update_dlna] [" + dl() + "/movie.mp4]"), std::string::npos) << events;
    EXPECT_NE(events.find("argc=2 [get_dlna] [" + dl() + "/movie.mp4]"), std::string::npos) << events;

    // Deleting the file through a message removes it and then its entry (the list is
    // saved after the file is gone: wait for both).
    feed("delfile\tMOVIE.mp4");
    EXPECT_TRUE(wait_until([&] { return !exists(dl() + "/movie.mp4") && !exists(file_cache); }, 5000)) << d.log();
    EXPECT_FALSE(exists(dl() + "/movie.mp4"));
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(DaemonTasks, UnmountModeTwoSavesStopsAndEnds) {
    NginxServer nginx(www.path());
    ASSERT_TRUE(nginx.ok());
    start();
    feed("speed\t64");
    feed("create\t" + kKey + "\t" + nginx.url("/movie.mp4") + "\tmovie.mp4");
    ASSERT_TRUE(wait_until([&] { return file_size(dl() + "/movie.mp4.bcache") > 0; }, 20000)) << d.log();
    feed("unmount\t2");
    EXPECT_EQ(d.wait_exit(10000), 0) << d.log();
    EXPECT_NE(read_file(dl() + "/.tarsa_daemon_dl.cache").find(kKey), std::string::npos);
    EXPECT_EQ(read_file(d.event_log()).find("[unmount]"), std::string::npos);
    EXPECT_NE(d.log().find("Tarsa download say bye!"), std::string::npos);
}

TEST_F(DaemonTasks, ShutdownOnSigtermSavesOnceAndStopsTheDownload) {
    NginxServer nginx(www.path());
    ASSERT_TRUE(nginx.ok());
    start();
    feed("speed\t64");
    feed("create\t" + kKey + "\t" + nginx.url("/movie.mp4") + "\t../../escape.mp4");
    ASSERT_TRUE(wait_until([&] { return file_size(dl() + "/escape.mp4.bcache") > 0; }, 20000)) << d.log();
    EXPECT_FALSE(exists(d.disk_dir() + "/escape.mp4.bcache"));
    EXPECT_EQ(d.stop(SIGTERM), 0) << d.log();
    std::string log = d.log();
    size_t first = log.find("[store_downloading_list]Writed downloading info");
    ASSERT_NE(first, std::string::npos);
    // The list is written at creation and once at shutdown.
    size_t bye = log.find("Tarsa download say bye!");
    ASSERT_NE(bye, std::string::npos);
    EXPECT_EQ(log.find("[store_downloading_list]Writed downloading info", log.find("stopped task[")), 
              log.rfind("[store_downloading_list]Writed downloading info"));
    EXPECT_NE(read_file(dl() + "/.tarsa_daemon_dl.cache").find("escape.mp4"), std::string::npos);
}

}  // namespace
