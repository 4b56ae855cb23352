/*
 * Checks reset_conf's defaults and vn_init_download_dir, which joins TARSA_MEDIA_ROOT, conf.disk
 * and conf.dir into download_dir. It creates that folder and its segment cache folder, and reports
 * the four list cache files through the cache-path hook. The fixture points the media root at a
 * temporary folder that holds only disk1 and installs record_hook. Each init call's stderr is
 * captured, so the tests can check the return code, download_dir, the log text and the hook calls
 * together.
 */
#include "router/vn_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "core/link_context.h"
#include "core/vn_util.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> g_calls;  // "<kind> <candidate>" per hook call

// kind is logged as its number, 0 to 3, in front of the path.
void record_hook(LinkContext*, vn_cache_kind kind, const char* candidate) {
    g_calls.push_back(std::to_string(kind) + " " + candidate);
}

bool is_dir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// If stat fails, st stays zeroed and the result is 0.
mode_t mode_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class DownloadDir : public testing::Test {
protected:
    void SetUp() override {
        media_ = root_.sub("media");
        mkdir(media_.c_str(), 0755);
        // Only disk1 exists, so any other disk name counts as not mounted.
        mkdir((media_ + "/disk1").c_str(), 0755);
        setenv("TARSA_MEDIA_ROOT", media_.c_str(), 1);
        ctx_->conf = &conf_;
        reset_conf(&conf_);
        g_calls.clear();
        vn_set_cache_path_hook(record_hook);
        // The log checks below depend on this level.
        VN_LogSetLevel(4);
    }
    void TearDown() override {
        // Cleared so that later tests never write into g_calls.
        vn_set_cache_path_hook(nullptr);
        unsetenv("TARSA_MEDIA_ROOT");
    }
    int init(const char* disk, const char* dir) {
        vn_copy(conf_.disk, disk);
        vn_copy(conf_.dir, dir);
        testing::internal::CaptureStderr();
        int rc = vn_init_download_dir(ctx_.get());
        log_ = testing::internal::GetCapturedStderr();
        return rc;
    }

    TempDir root_;
    std::string media_;
    std::unique_ptr<LinkContext> ctx_ = std::make_unique<LinkContext>();
    LinkConf conf_{};
    std::string log_;
};

}  // namespace

// reset_conf keeps stop_state but sets max_speed back to 0 and every interval and limit to its
// default.
TEST(LinkConfDefaults, ResetKeepsStopState) {
    LinkConf c{};
    c.stop_state = 1;
    c.max_speed = 99;
    reset_conf(&c);
    EXPECT_EQ(c.stop_state, 1);
    EXPECT_EQ(c.max_speed, 0);
    EXPECT_EQ(c.limit_tasks, 1);
    EXPECT_EQ(c.check_push_state_interval, 120);
    EXPECT_EQ(c.check_stop_state_interval, 600);
    EXPECT_EQ(c.save_state_interval, 3);
    EXPECT_EQ(c.restart_interval, 86400);
    EXPECT_EQ(c.check_dlna_interval, 600);
}

TEST_F(DownloadDir, CreatesDirectoryAndSegmentCache) {
    ASSERT_EQ(init("disk1", "downloads"), 1);
    std::string dl = media_ + "/disk1/downloads";
    EXPECT_STREQ(conf_.download_dir, dl.c_str());
    ASSERT_TRUE(is_dir(dl));
    EXPECT_EQ(mode_of(dl), 0775u);
    EXPECT_TRUE(is_dir(dl + "/.TarsaDownloadCache"));
    EXPECT_EQ(mode_of(dl + "/.TarsaDownloadCache"), 0775u);
    EXPECT_NE(log_.find("Created dir[" + dl + "]"), std::string::npos);
    // One hook call per list kind, 0 to 3 in that order, each naming a file inside the download
    // folder.
    std::vector<std::string> want = {
        "0 " + dl + "/.tarsa_daemon_dl.cache", "1 " + dl + "/.tarsa_daemon_de.cache",
        "2 " + dl + "/.tarsa_daemon_file.cache", "3 " + dl + "/.tarsa_daemon_qz.cache"};
    EXPECT_EQ(g_calls, want);

    // Again: the directories are found, not created.
    ASSERT_EQ(init("disk1", "downloads"), 1);
    EXPECT_EQ(log_.find("Created dir"), std::string::npos);
    EXPECT_NE(log_.find("Found ts cache diretory"), std::string::npos);
}

TEST_F(DownloadDir, UnusableOrMissingNames) {
    struct Case {
        const char* disk;
        const char* dir;
        int rc;
        const char* log;
    } cases[] = {
        {"disk1", "", 1, "disk[disk1] dir[]"},         // not configured
        {"", "downloads", 1, "disk[] dir[downloads]"},  // not configured
        {"disk2", "downloads", 0, "check failed"},      // disk not mounted
        {"..", "downloads", 0, "Invalid disk"},
        {".", "downloads", 0, "Invalid disk"},
        {"disk1", "..", 0, "Invalid disk"},
        {"disk1", ".", 0, "Invalid disk"},
        {"disk1", "a/b", 0, "Invalid disk"},
        {"disk1/../..", "x", 0, "Invalid disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.disk) + " / " + c.dir);
        g_calls.clear();
        EXPECT_EQ(init(c.disk, c.dir), c.rc);
        EXPECT_STREQ(conf_.download_dir, "");
        EXPECT_NE(log_.find(c.log), std::string::npos) << log_;
        EXPECT_TRUE(g_calls.empty());
    }
    // Nothing was created anywhere.
    EXPECT_FALSE(is_dir(media_ + "/disk2"));
    EXPECT_FALSE(is_dir(media_ + "/disk1/downloads"));
    EXPECT_FALSE(is_dir(media_ + "/disk1/a"));
    EXPECT_FALSE(is_dir(root_.sub("x")));
    EXPECT_FALSE(is_dir(media_ + "/downloads"));
}

// A missing media root fails with 0, and the log names the root itself.
TEST_F(DownloadDir, MissingMediaRoot) {
    setenv("TARSA_MEDIA_ROOT", root_.sub("nomedia").c_str(), 1);
    EXPECT_EQ(init("disk1", "downloads"), 0);
    EXPECT_STREQ(conf_.download_dir, "");
    EXPECT_NE(log_.find("Download dir[" + root_.sub("nomedia") + "] check failed!"), std::string::npos);
}

TEST_F(DownloadDir, ChangingDirectoryRepointsEveryList) {
    ASSERT_EQ(init("disk1", "a"), 1);
    g_calls.clear();
    ASSERT_EQ(init("disk1", "b"), 1);
    // Switching dir reissues all four hook calls, each pointing into the new folder.
    ASSERT_EQ(g_calls.size(), 4u);
    for (const std::string& call : g_calls) EXPECT_NE(call.find(media_ + "/disk1/b/.tarsa_daemon_"), std::string::npos);
}

TEST(DirNames, SinglePathComponent) {
    struct Case {
        const char* name;
        int ok;
    } cases[] = {{"sda1", 1}, {"my disk", 1}, {"..x", 1}, {"", 0}, {".", 0}, {"..", 0}, {"a/b", 0}, {"/", 0}};
    for (const Case& c : cases) EXPECT_EQ(vn_valid_dir_name(c.name), c.ok) << c.name;
    EXPECT_EQ(vn_valid_dir_name(nullptr), 0);
}
