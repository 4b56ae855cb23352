/*
 * Turns tab-separated lines written to a FIFO into queue messages. debug_feed_start creates or
 * reuses the FIFO, checks that it is one, and hands it to a detached thread running feed. feed
 * joins reads into whole lines, split_tabs cuts each line at tabs, build maps the first field to a
 * message, and each message goes on ctx->queue.
 */
#include "tasks/debug_feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/link_context.h"
#include "core/settings.h"
#include "core/unique_fd.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"

namespace {

constexpr const char* kTag = "debug_feed";

// Always yields at least one field, so build may read f[0]. For example, "a\t\tb" gives a, an
// empty field and b, and a trailing tab adds an empty last field.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

vn_message* build(const std::vector<std::string>& f) {
    // Fields past the end read as nullptr; fields beyond those a command uses are ignored.
    auto arg = [&f](size_t i) { return i < f.size() ? f[i].c_str() : nullptr; };
    const std::string& cmd = f[0];
    vn_message* m = vn_message_malloc();
    if (m == nullptr) return nullptr;
    m->from = FROM_LOCAL;
    auto video = [&](int op) {
        m->type = VN_VIDEOOPERATION;
        m->video.op = op;
        m->video.md5 = vn_message_strdup(arg(1), VN_MSG_MD5_SIZE);
    };
    if (cmd == "create") {
        video(OP_CREATE_TASK);
        m->video.url = vn_message_strdup(arg(2), VN_MSG_URL_SIZE);
        m->video.name = vn_message_strdup(arg(3), VN_MSG_NAME_SIZE);
        m->video.id = vn_message_strdup(arg(4), VN_MSG_SHORT_SIZE);
    } else if (cmd == "start") {
        video(OP_START_TASK);
    } else if (cmd == "stop") {
        video(OP_STOP_TASK);
    } else if (cmd == "delete") {
        video(OP_DELETE_TASK);
    } else if (cmd == "delfile") {
        m->type = VN_VIDEOOPERATION;
        m->video.op = OP_DELETE_FILE;
        m->video.name = vn_message_strdup(arg(1), VN_MSG_NAME_SIZE);
    } else if (cmd == "speed") {
        m->type = VN_DL_CONTROL;
        m->control.op = OP_CONTROL_SPEED_LIMIT;
        // A missing field gives 0, and atoi also gives 0 for text that is not a number.
        m->control.speed = arg(1) != nullptr ? atoi(arg(1)) : 0;
    } else if (cmd == "stopall") {
        m->type = VN_DL_CONTROL;
        m->control.op = OP_CONTROL_STOP_DOWNLOAD;
        m->control.stop = 1;
    } else if (cmd == "unmount") {
        m->type = VN_DISK_CONTROL;
        m->disk.op = OP_CONTROL_UNMOUNT_DISK;
        m->disk.unmount_mode = arg(1) != nullptr ? atoi(arg(1)) : 0;
    } else if (cmd == "disk" || cmd == "dir") {
        m->type = VN_DISK_CONTROL;
        m->disk.op = cmd == "disk" ? OP_CONTROL_SET_DISK : OP_CONTROL_SET_DIR;
        (cmd == "disk" ? m->disk.disk : m->disk.dir) = vn_message_strdup(arg(1), VN_MSG_SHORT_SIZE);
    } else {
        // An unknown command frees the message and returns nullptr, which feed logs and skips.
        vn_message_free(m);
        return nullptr;
    }
    return m;
}

void feed(LinkContext* ctx, unique_fd fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error other than an interruption, or a zero-byte read, ends the thread.
        if (n <= 0) return;
        // Bytes wait in pending until a newline arrives, so a line split across reads is joined.
        // For example, reading "start\tab" and then "c\n" makes the one line "start\tabc".
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.empty()) continue;
            vn_message* m = build(split_tabs(line));
            if (m == nullptr) {
                VN_Log(2, "[%s]unknown line[%.64s]", kTag, line.c_str());
                continue;
            }
            VN_Log(3, "[%s]queued type[%d]", kTag, m->type);
            // When the queue does not take the message, it is destroyed here.
            if (vn_messageQueue_put(ctx->queue, m) != 1) vn_message_destroy(m);
        }
    }
}

}  // namespace

int debug_feed_start(LinkContext* ctx) {
    std::string path = vn_setting("TARSA_DEBUG_MESSAGE_FIFO", "");
    // An empty setting leaves the feature off and still returns 0, as does a missing context or
    // queue.
    if (path.empty() || ctx == nullptr || ctx->queue == nullptr) return 0;
    // An existing path is accepted here; the fstat check below then refuses one that is not a
    // FIFO.
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return -1;
    // Opened for reading and writing so that the reader never sees an end of file
    // when a writer goes away.
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    VN_Log(3, "[%s]reading messages from[%s]", kTag, path.c_str());
    // Detached like the daemon's other reader threads: it only touches the queue,
    // which lives until the process ends.
    std::thread(feed, ctx, std::move(fd)).detach();
    return 0;
}
