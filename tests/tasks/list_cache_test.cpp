/*
 * Tests the JSON cache files kept next to the downloads. These are the downloading list, the
 * single deleted-task record, the list of finished video files and the owner-only login file,
 * along with the file-name checks they depend on. Fixture tests point the cache paths of a fresh
 * task list and file list into a new temporary directory. They then either save through the store
 * functions and inspect the raw text with cJSON, or hand-write JSON and feed it to the read
 * functions. One test forks a child under a small file-size limit to show that a failed write
 * leaves the previous cache file in place.
 */
#include "tasks/list_cache.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/vn_util.h"
#include "support/temp_dir.h"
#include "tasks/file_list.h"
#include "tasks/task_list.h"

namespace {

// Writes in binary mode so the bytes compared later are exact; the temporary stream is flushed and
// closed at the end of the statement.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// Returns the whole file, or an empty string when the file cannot be opened, because the iterator
// over a failed stream ends at once.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Uses stat, so any kind of directory entry counts as existing; tests use this to check that a
// cache file was removed.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}
// Lists every name except "." and "..", so hidden names such as the daemon's own cache files are
// kept; that lets tests prove no stray file was left. Yields an empty vector if the directory
// cannot be opened.
std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
                out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Owns a parsed tree; root is null when the text does not parse, and the destructor frees whatever
// was parsed.
struct Json {
    cJSON* root;
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
};

// "key=value" for every member, in file order; numbers as integers.
std::string members(const cJSON* obj) {
    std::string out;
    // Walks child and next pointers, so the string keeps the file's key order and tests check that
    // order as well.
    for (const cJSON* m = obj->child; m != nullptr; m = m->next) {
        out += out.empty() ? "" : " ";
        out += m->string;
        out += "=";
        // Strings are quoted and numbers are cut toward zero with "(frac)" appended when a
        // fraction remains, so a stored 1536.9 would print "1536(frac)" while a stored 1536 prints
        // "1536". Any other type prints "?", which makes the comparison fail.
        if (cJSON_IsString(m)) out += std::string("\"") + m->valuestring + "\"";
        else if (cJSON_IsNumber(m)) out += std::to_string(static_cast<long long>(m->valuedouble)) +
                                           (m->valuedouble != static_cast<double>(static_cast<long long>(m->valuedouble)) ? "(frac)" : "");
        else out += "?";
    }
    return out;
}

// Builds a heap record in the downloading state with a fixed refer and type; it is handed to the
// list by AddTask and no test deletes it itself.
VantoNodeInfo* task(const char* url, const char* md5, const char* id, const char* name, double done, double size) {
    auto* t = new VantoNodeInfo{};
    vn_copy(t->url, url);
    vn_copy(t->md5, md5);
    vn_copy(t->id, id);
    vn_copy(t->filename, name);
    vn_copy(t->refer, "http://page");
    vn_copy(t->kvo_path, "");
    vn_copy(t->type, "video");
    t->downloaded = done;
    t->filesize = size;
    t->state = TASK_DOWNLOADING;
    return t;
}

// Sets the log level, captures stderr around fn, then puts the level back to 1, which the other
// tests expect as the default.
std::string capture_log(unsigned level, const std::function<void()>& fn) {
    VN_LogSetLevel(level);
    ::testing::internal::CaptureStderr();
    fn();
    std::string log = ::testing::internal::GetCapturedStderr();
    VN_LogSetLevel(1);
    return log;
}

// Each test gets its own temporary directory holding the cache files under the daemon's real
// names, so the name filters meet these files too. TearDown frees both lists.
struct CacheFixture : ::testing::Test {
    TempDir tmp;
    TaskList* list = nullptr;
    FileList* files = nullptr;
    void SetUp() override {
        list_init(&list);
        file_list_init(&files);
        vn_copy(list->cache_path, tmp.sub(".tarsa_daemon_dl.cache").c_str());
        vn_copy(list->delete_cache_path, tmp.sub(".tarsa_daemon_de.cache").c_str());
        vn_copy(files->cache_path, tmp.sub(".tarsa_daemon_file.cache").c_str());
    }
    void TearDown() override {
        FreeList(&list);
        free_file_list(&files);
    }
};

TEST_F(CacheFixture, DownloadingListHoldsExactlyTheSavedKeys) {
    AddTask(list, task("http://h/a.mp4", "aaaa", "tarsavel-1", "a.mp4", 1536.9, 4096.7));
    AddTask(list, task("http://h/img", "ffff", "-1", "tarsa_daemon.bin", 0, 0));  // never saved
    AddTask(list, task("http://h/b.mp4", "bbbb", "", "b.mp4", -0.5, 0));
    store_downloading_list(list, 1);
    std::string text = read_text(list->cache_path);
    // A newline followed by a tab shows the printed, indented form of the JSON rather than the
    // compact one.
    ASSERT_NE(text.find("\n\t"), std::string::npos) << "formatted output expected";
    Json json(text);
    ASSERT_TRUE(cJSON_IsArray(json.root));
    // Two entries, not three, because the upgrade task is skipped.
    ASSERT_EQ(cJSON_GetArraySize(json.root), 2);
    // The expected string also fixes the key order of each saved entry.
    EXPECT_EQ(members(cJSON_GetArrayItem(json.root, 0)),
              "Refer=\"http://page\" KVO_path=\"\" Type=\"video\" Filename=\"a.mp4\" Url=\"http://h/a.mp4\" "
              "id=\"tarsavel-1\" Downloaded=1536 Filesize=4096 MD5=\"aaaa\"");
    EXPECT_EQ(members(cJSON_GetArrayItem(json.root, 1)),
              "Refer=\"http://page\" KVO_path=\"\" Type=\"video\" Filename=\"b.mp4\" Url=\"http://h/b.mp4\" "
              "id=\"\" Downloaded=0 Filesize=0 MD5=\"bbbb\"");

    // Read back into a fresh list: waiting, no handle, truncated sizes.
    TaskList* back = nullptr;
    list_init(&back);
    vn_copy(back->cache_path, list->cache_path);
    read_downloading_list(back);
    // A task read back starts out waiting with no handle, whatever state it had when it was saved.
    ASSERT_EQ(back->total_num, 2);
    const VantoNodeInfo* a = back->head->data;
    EXPECT_STREQ(a->filename, "a.mp4");
    EXPECT_EQ(a->downloaded, 1536);
    EXPECT_EQ(a->filesize, 4096);
    EXPECT_EQ(a->state, TASK_WAITING);
    EXPECT_EQ(a->handle, nullptr);
    EXPECT_STREQ(a->type, "video");
    EXPECT_STREQ(a->refer, "http://page");
    FreeList(&back);
}

TEST_F(CacheFixture, SavingFollowsTheForceAndEmptyRules) {
    // Without force nothing is written while no download works.
    AddTask(list, task("http://h/a", "aaaa", "", "a", 0, 0));
    // Without force and with working_amount at 0, no file is created.
    store_downloading_list(list, 0);
    EXPECT_FALSE(exists(list->cache_path));
    // The counter is set directly; once it is non-zero, an unforced save writes.
    list->working_amount = 1;
    store_downloading_list(list, 0);
    EXPECT_TRUE(exists(list->cache_path));

    // Only the upgrade task: an empty array.
    DeleteTask(list, list->head);
    AddTask(list, task("http://h/img", "ffff", "-1", "img", 0, 0));
    // The list is not empty, so the file stays, but with only the upgrade task its content is an
    // empty array.
    store_downloading_list(list, 1);
    Json json(read_text(list->cache_path));
    ASSERT_TRUE(cJSON_IsArray(json.root));
    EXPECT_EQ(cJSON_GetArraySize(json.root), 0);

    // An empty list removes the file, forced or not.
    DeleteTask(list, list->head);
    // Once the list is empty the save removes the file even without force. The empty directory
    // afterwards shows that nothing else from the save remains.
    store_downloading_list(list, 0);
    EXPECT_FALSE(exists(list->cache_path));
    EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{});  // no temporary file left
}

// Each entry covers one reading rule. An entry whose URL matches an in-memory task apart from case
// is skipped and logged. A second entry with the same MD5 is skipped and logged. The upgrade id is
// skipped. A path name keeps only its last part. The daemon's own file name becomes empty. Wrongly
// typed fields read as empty. A bare string element is ignored.
TEST_F(CacheFixture, ReadingMergesAndSkipsDuplicatesUpgradesAndBadNames) {
    write_text(list->cache_path, R"([
        {"Url": "HTTP://H/MEM", "MD5": "m1", "Filename": "same-url"},
        {"Url": "http://h/1", "MD5": "k1", "Filename": "first", "Downloaded": 10, "Filesize": "big"},
        {"Url": "http://h/2", "MD5": "k1", "Filename": "second-same-key"},
        {"Url": "http://h/3", "MD5": "k3", "Filename": "img", "id": "-1"},
        {"Url": "http://h/4", "MD5": "k4", "Filename": "../../etc/passwd"},
        {"Url": "http://h/5", "MD5": "k5", "Filename": ".tarsa_daemon_qz.cache"},
        {"Url": 5, "MD5": "k6", "Filename": "typed", "Type": 7},
        "not an object"
    ])");
    // Added before reading, so it stays at the head and the cached tasks are appended after it.
    AddTask(list, task("http://h/mem", "mem", "", "in-memory", 0, 0));
    // Level 2 is needed for the duplicate messages to appear.
    std::string log = capture_log(2, [&] { read_downloading_list(list); });
    EXPECT_NE(log.find("[read_downloading_list]##### Same download task ##### name[same-url]"), std::string::npos);
    EXPECT_NE(log.find("##### Same download task ##### name[second-same-key]"), std::string::npos);

    std::vector<std::string> names;
    for (TaskNode* n = list->head; n != nullptr; n = n->next) names.emplace_back(n->data->filename);
    // In-memory tasks stay first; a cache name with a path keeps only its last part,
    // and one of the daemon's own files is dropped (the service names it from the URL).
    EXPECT_EQ(names, (std::vector<std::string>{"in-memory", "first", "passwd", "", "typed"}));
    const VantoNodeInfo* first = list->head->next->data;
    EXPECT_EQ(first->downloaded, 10);
    // "big" is a string, so Filesize reads as 0, while the numeric Downloaded of 10 is kept.
    EXPECT_EQ(first->filesize, 0);  // wrong type: missing
    // The tail is the "typed" entry; its numeric Url and Type come back as empty strings.
    EXPECT_STREQ(list->tail->data->url, "");
    EXPECT_STREQ(list->tail->data->type, "");

    // Broken and missing files leave the list as it is.
    size_t before = static_cast<size_t>(list->total_num);
    // Truncated JSON that cannot parse; the read after unlink covers a missing file.
    write_text(list->cache_path, "[{\"Url\": \"http://h/x\", \"MD5\": \"x\"");
    read_downloading_list(list);
    ::unlink(list->cache_path);
    read_downloading_list(list);
    EXPECT_EQ(static_cast<size_t>(list->total_num), before);
}

// The deleted record is saved as one object, not an array, with its own key order. State is
// written as a number, and Filesize 77.9 is saved as 77.
TEST_F(CacheFixture, DeleteCacheRoundTripAndDefaults) {
    VantoNodeInfo* d = list->deleted;
    vn_copy(d->filename, "gone.mp4");
    vn_copy(d->url, "http://h/gone");
    vn_copy(d->md5, "dddd");
    vn_copy(d->id, "tarsavel-9");
    d->state = TASK_DELETED;
    d->filesize = 77.9;
    store_delete_file(list);
    Json json(read_text(list->delete_cache_path));
    ASSERT_TRUE(cJSON_IsObject(json.root));
    EXPECT_EQ(members(json.root),
              "Filename=\"gone.mp4\" Url=\"http://h/gone\" KVO_path=\"\" MD5=\"dddd\" Refer=\"\" id=\"tarsavel-9\" "
              "State=9 Filesize=77");

    // Each case gives the file text and the state, size and name expected after reading it.
    struct {
        const char* text;
        int state;
        double size;
        const char* name;
    } cases[] = {
        {R"({"Filename": "x", "Filesize": 5})", 9, 5, "x"},
        {R"({"Filename": "y", "State": 3})", 3, 0, "y"},
        {R"({"Filename": 4, "State": "3", "Filesize": "5"})", 9, 0, ""},
    };
    for (const auto& c : cases) {
        write_text(list->delete_cache_path, c.text);
        read_delete_file(list);
        EXPECT_EQ(d->state, c.state) << c.text;
        EXPECT_EQ(d->filesize, c.size) << c.text;
        EXPECT_STREQ(d->filename, c.name) << c.text;
        EXPECT_STREQ(d->url, "") << c.text;
    }
}

// Only here.mp4 and also.mkv survive. The missing deleted.mp4 is logged. The entries with a path,
// the daemon's own cache name, the empty name and the case-changed HERE.mp4 are all dropped,
// including sub/in.mp4 even though that file exists.
TEST_F(CacheFixture, VideoFileListKeepsOnlyPlainExistingFiles) {
    write_text(tmp.sub("here.mp4"), "x");
    write_text(tmp.sub("also.mkv"), "x");
    write_text(tmp.sub(".tarsa_daemon_dl.cache"), "[]");
    ::mkdir(tmp.sub("sub").c_str(), 0755);
    write_text(tmp.sub("sub/in.mp4"), "x");
    write_text(files->cache_path, R"([
        {"Filename": "here.mp4", "id": "i1", "Filesize": 1500.7, "MD5": "m1"},
        {"Filename": "deleted.mp4", "id": "i2", "Filesize": 1, "MD5": "m2"},
        {"Filename": "../here.mp4"},
        {"Filename": "sub/in.mp4"},
        {"Filename": ".tarsa_daemon_dl.cache"},
        {"Filename": ""},
        {"Filename": "HERE.mp4"},
        {"Filename": "also.mkv", "Filesize": "1"}
    ])");
    std::string log = capture_log(2, [&] { read_video_file_list(tmp.path().c_str(), files); });
    EXPECT_NE(log.find("[read_video_file_list]Failed to find file[deleted.mp4]"), std::string::npos);
    // Exactly two entries remain, in file order: here.mp4 at the head and also.mkv at the tail.
    ASSERT_EQ(files->count, 2);
    const FileInfo* f = files->head->data;
    EXPECT_STREQ(f->filename, "here.mp4");
    EXPECT_STREQ(f->id, "i1");
    // 1500.7 is cut to 1500; the string Filesize of also.mkv reads as 0.
    EXPECT_EQ(f->filesize, 1500);
    EXPECT_STREQ(f->md5, "m1");
    EXPECT_STREQ(f->dlna_url, "");
    EXPECT_STREQ(files->tail->data->filename, "also.mkv");
    EXPECT_EQ(files->tail->data->filesize, 0);

    // Set only to show that the saved entry carries four keys and no DLNA link.
    vn_copy(files->head->data->dlna_url, "http://dlna/x");  // never saved
    store_video_file_list(files);
    Json json(read_text(files->cache_path));
    ASSERT_EQ(cJSON_GetArraySize(json.root), 2);
    EXPECT_EQ(members(cJSON_GetArrayItem(json.root, 0)), "Filename=\"here.mp4\" id=\"i1\" Filesize=1500 MD5=\"m1\"");

    while (files->head != nullptr) delete_file_node(files, files->head);
    store_video_file_list(files);
    EXPECT_FALSE(exists(files->cache_path));
}

// The login file must be readable by its owner alone and must store the cookie under "qz". Reading
// it back restores the cookie. No log, at level 4, ever contains the cookie's value.
TEST(LoginFile, OwnerOnlyAndTheCookieNeverLogged) {
    TempDir tmp;
    AuthRecord* auth = nullptr;
    auth_file_init(&auth);
    ASSERT_NE(auth, nullptr);
    vn_copy(auth->path, tmp.sub(".tarsa_daemon_qz.cache").c_str());
    vn_copy(auth->qzuss, "SECRETCOOKIE42");
    std::string log = capture_log(4, [&] { store_auth_file(auth); });
    struct stat st {};
    ASSERT_EQ(::stat(auth->path, &st), 0);
    // Only the permission bits are compared, so the file type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Json json(read_text(auth->path));
    EXPECT_EQ(members(json.root), "qz=\"SECRETCOOKIE42\"");

    // Cleared first, so the value checked after reading can only have come from the file.
    vn_copy(auth->qzuss, "");
    log += capture_log(4, [&] { read_auth_file(auth); });
    EXPECT_STREQ(auth->qzuss, "SECRETCOOKIE42");
    EXPECT_NE(log.find("[read_auth_file]got qzuss info from"), std::string::npos);

    // An empty "qz" keeps the cookie; a broken file does not show its content.
    write_text(auth->path, R"({"qz": ""})");
    read_auth_file(auth);
    EXPECT_STREQ(auth->qzuss, "SECRETCOOKIE42");
    write_text(auth->path, R"({"qz": "SECRETCOOKIE42", oops})");
    log += capture_log(4, [&] { read_auth_file(auth); });
    // Searches the log collected from all three captures, covering the save, the good read and the
    // broken read.
    EXPECT_EQ(log.find("SECRETCOOKIE42"), std::string::npos) << log;
    free_auth_file(&auth);
    // free_auth_file also clears the caller's pointer.
    EXPECT_EQ(auth, nullptr);
}

// A cache file is saved with one task. Then 50 more tasks make the next save far larger than the
// 64-byte limit the child runs under.
TEST_F(CacheFixture, AFullDiskKeepsThePreviousFile) {
    AddTask(list, task("http://h/old", "old", "", "old.mp4", 1, 2));
    store_downloading_list(list, 1);
    std::string old_text = read_text(list->cache_path);
    for (int i = 0; i < 50; ++i) {
        std::string k = "k" + std::to_string(i);
        AddTask(list, task(("http://h/" + k).c_str(), k.c_str(), "", (k + ".mp4").c_str(), 1, 2));
    }
    // The save runs in a child whose files may not grow past 64 bytes: the write fails
    // midway as on a full disk.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both 64 bytes, so the child cannot raise them again.
        struct rlimit lim {64, 64};
        setrlimit(RLIMIT_FSIZE, &lim);
        store_downloading_list(list, 1);
        // The file list is empty here. The directory check below shows this save leaves no file
        // cache and no partial file either.
        store_video_file_list(files);
        // _exit ends the child without running gtest or fixture teardown a second time.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A normal exit shows the failed writes were handled rather than crashing the child.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(read_text(list->cache_path), old_text);
    EXPECT_EQ(dir_entries(tmp.path()), std::vector<std::string>{".tarsa_daemon_dl.cache"});

    TaskList* back = nullptr;
    list_init(&back);
    vn_copy(back->cache_path, list->cache_path);
    read_downloading_list(back);
    EXPECT_EQ(back->total_num, 1);
    FreeList(&back);
}

// A safe name is one non-empty path part that is not "." or "..", contains no "/", and is not one
// of the daemon's own names. Those names are matched regardless of case, including a dot-suffixed
// variant and the download cache directory, while ".tarsa_daemon_dl.cache2" passes. Sanitizing
// keeps the part after the last "/" and empties it if still unsafe, so "dir/" and "a/.." both
// become "". Shell characters are left untouched.
TEST(SafeNames, OnePathComponentAndNotTheDaemonsOwn) {
    struct {
        const char* in;
        int safe;
        const char* sanitized;
    } cases[] = {
        {"movie.mp4", 1, "movie.mp4"},
        {"a b'c\";$(x).mp4", 1, "a b'c\";$(x).mp4"},
        {"..", 0, ""},
        {".", 0, ""},
        {"", 0, ""},
        {"../x", 0, "x"},
        {"a/b", 0, "b"},
        {"/etc/passwd", 0, "passwd"},
        {"dir/", 0, ""},
        {"a/..", 0, ""},
        {".tarsa_daemon_dl.cache", 0, ""},
        {".TARSA_DAEMON_QZ.CACHE", 0, ""},
        {".tarsa_daemon_file.cache.Ab12Cd", 0, ""},
        {".TarsaDownloadCache", 0, ""},
        {".tarsa_daemon_dl.cache2", 1, ".tarsa_daemon_dl.cache2"},
        {".hidden.mp4", 1, ".hidden.mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vn_is_safe_file_name(c.in), c.safe) << c.in;
        // 256 bytes holds every input in the table.
        char buf[256];
        vn_copy(buf, c.in);
        vn_sanitize_file_name(buf);
        EXPECT_STREQ(buf, c.sanitized) << c.in;
    }
}

}  // namespace
