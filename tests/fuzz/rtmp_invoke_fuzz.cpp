// Feeds invoke bodies (AMF0) from the message server through the command path: decode,
// the daemon's callback into the command processor, and the reply encoding. The reply
// must decode back to the same transaction number and text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../remote/cmd_context.h"
#include "core/vn_util.h"
#include "remote/rtmp_worker.h"

#include <librtmp/log.h>

namespace {

CmdContext& context() {
    static CmdContext* c = [] {
        setenv("TARSA_DF_PROGRAM", "/nonexistent/df", 1);
        setenv("TARSA_MEDIA_ROOT", "/nonexistent/media", 1);
        RTMP_LogSetLevel(RTMP_LOGCRIT);  // dropped commands are logged: keep the run quiet
        VN_LogSetLevel(VN_LOG_FATAL);
        auto* ctx = new CmdContext();
        ctx->add_task("46a031da1eba2acf8ec285d177c677da", "a.mp4", 4, "id1");
        ctx->add_file("c.mp4", 1e12, "id3", "k3", "http://dlna/c");
        return ctx;
    }();
    return *c;
}

void check_reply(const QZRTMPMessage* reply) {
    std::vector<char> body(RTMP_EXTEND_BODY_SIZE);
    int len = rtmp_extend_encode_result(reply, body.data(), body.size());
    if (len < 0) abort();  // every reply text fits the body
    AMFObject obj{};
    if (AMF_Decode(&obj, body.data(), len, FALSE) != len || obj.o_num != 4) abort();
    if (obj.o_props[1].p_vu.p_number != reply->trans_id) abort();
    AMFObject* o = &obj.o_props[3].p_vu.p_object;
    const AVal& text = o->o_props[0].p_vu.p_aval;
    std::string sent = text.av_len > 0 ? std::string(text.av_val, static_cast<size_t>(text.av_len)) : std::string();
    if (sent != reply->data) abort();
    AMF_Reset(&obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || data[0] != AMF_STRING) return 0;  // the dispatch drops these before decoding
    CmdContext& c = context();
    std::vector<char> body(data, data + size);
    AMFObject invoke{};
    if (rtmp_extend_decode(body.data(), body.size(), &invoke) == 0) {
        QZRTMPMessage* reply = rtmp_run_command(&invoke, RTMPCallback, &c.ctx);
        if (reply != nullptr) check_reply(reply);
        QZRTMPMessage_free(reply);
        c.drop_messages();
    }
    AMF_Reset(&invoke);
    return 0;
}
