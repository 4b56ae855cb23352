// A LinkContext with its queue, lists, login record and configuration, filled by hand
// for the command port tests, the processor fuzz target and the benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/link_context.h"
#include "core/vn_message_queue.h"
#include "core/vn_util.h"
#include "router/vn_config.h"
#include "tasks/file_list.h"
#include "tasks/list_cache.h"
#include "tasks/task_list.h"

struct CmdContext {
    LinkContext ctx{};
    LinkConf conf{};

    CmdContext() {
        ctx.queue = vn_messageQueue_malloc();
        list_init(&ctx.task_list);
        file_list_init(&ctx.file_list);
        auth_file_init(&ctx.auth);
        reset_conf(&conf);
        ctx.conf = &conf;
        vn_copy(ctx.device_id, "dev-1");
        vn_copy(ctx.device_name, "R1");
        vn_copy(ctx.fw_version, "fw-2.0");
        vn_copy(ctx.version, "1.1.0");
        vn_copy(ctx.cpu_type, "MT7620A");
        vn_copy(ctx.cpu_vendor, "MediaTek");
        ctx.cpu_number = 1;
        ctx.cpu_speed = 580;
    }
    ~CmdContext() {
        drop_messages();
        vn_messageQueue_destroy(ctx.queue);
        FreeList(&ctx.task_list);
        free_file_list(&ctx.file_list);
        free_auth_file(&ctx.auth);
    }
    CmdContext(const CmdContext&) = delete;
    CmdContext& operator=(const CmdContext&) = delete;

    VantoNodeInfo* add_task(const char* md5, const char* name, int state, const char* id = "") {
        auto* t = new VantoNodeInfo{};
        vn_copy(t->md5, md5);
        vn_copy(t->filename, name);
        vn_copy(t->id, id);
        t->state = state;
        if (AddTask(ctx.task_list, t) == nullptr) delete t;
        return t;
    }
    void add_file(const char* name, double kib, const char* id, const char* md5, const char* dlna) {
        auto* f = new FileInfo{};
        vn_copy(f->filename, name);
        vn_copy(f->id, id);
        vn_copy(f->md5, md5);
        vn_copy(f->dlna_url, dlna);
        f->filesize = kib;
        add_file_info(ctx.file_list, f);
    }

    // The queued messages, rendered one per entry, in order; the queue is emptied.
    std::vector<std::string> take_messages() {
        std::vector<std::string> out;
        while (vn_message* m = vn_messageQueue_get(ctx.queue, 0, 0)) {
            out.push_back(render(*m));
            vn_message_destroy(m);
        }
        return out;
    }
    void drop_messages() {
        while (vn_message* m = vn_messageQueue_get(ctx.queue, 0, 0)) vn_message_destroy(m);
    }

    static std::string render(const vn_message& m) {
        auto s = [](const char* p) { return p != nullptr ? "\"" + std::string(p) + "\"" : std::string("-"); };
        char head[64];
        snprintf(head, sizeof head, "from=%d type=%d ", m.from, m.type);
        if (m.type == VN_VIDEOOPERATION) {
            const vn_video_payload& v = m.video;
            return head + ("op=" + std::to_string(v.op)) + " md5=" + s(v.md5) + " url=" + s(v.url) + " name=" +
                   s(v.name) + " type=" + s(v.resource_type) + " id=" + s(v.id) + " refer=" + s(v.refer) +
                   " path=" + s(v.path) + " size=" + std::to_string(v.total_size);
        }
        if (m.type == VN_DISK_CONTROL) {
            return head + ("op=" + std::to_string(m.disk.op)) + " mode=" + std::to_string(m.disk.unmount_mode) +
                   " disk=" + s(m.disk.disk) + " dir=" + s(m.disk.dir);
        }
        return head;
    }
};

// The context of the command fuzz targets, made once: no external tool runs, two
// tasks (one of them the upgrade task) and one file.
inline CmdContext& cmd_fuzz_context() {
    static CmdContext* c = [] {
        // Partition queries must not run the real df for every input.
        setenv("TARSA_DF_PROGRAM", "/nonexistent/df", 1);
        setenv("TARSA_MEDIA_ROOT", "/nonexistent/media", 1);
        auto* ctx = new CmdContext();
        ctx->add_task("46a031da1eba2acf8ec285d177c677da", "a.mp4", 4, "id1");
        ctx->add_task("k2", "b.mp4", 8, "-1");
        ctx->add_file("c.mp4", 1e12, "id3", "k3", "http://dlna/c");
        return ctx;
    }();
    return *c;
}
