// Runs arbitrary push payloads through on_push_message against a context with a few
// tasks and files. The first byte chooses whether a download directory is set. Every
// reply the handler sends must be a JSON object.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../remote/cmd_context.h"
#include "PUSH_SDK_LINUX/push_method.h"
#include "remote/push_handler.h"

namespace {

int check_reply(const char* app, const char* user, const char* key, const std::string& text) {
    cJSON* e = cJSON_Parse(text.c_str());
    bool ok = cJSON_IsObject(e) && cJSON_IsString(cJSON_GetObjectItem(e, "body")) && app != nullptr &&
              user != nullptr && user[0] != '\0' && key != nullptr;
    cJSON* body = ok ? cJSON_Parse(cJSON_GetObjectItem(e, "body")->valuestring) : nullptr;
    ok = ok && cJSON_IsNumber(cJSON_GetObjectItem(body, "responseCode"));
    cJSON_Delete(body);
    cJSON_Delete(e);
    if (!ok) abort();
    return 0;
}

CmdContext& context() {
    static CmdContext* c = [] {
        CmdContext* ctx = &cmd_fuzz_context();
        cur_link = &ctx->ctx;
        push_sdk = push_sdk_create_instance("k", "dev-1", PUSH_DEVICE_NAME);
        push_sdk->bind = {"app-1", "user-dev"};
        push_handler_set_sender(check_reply);
        return ctx;
    }();
    return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CmdContext& c = context();
    vn_strncpy(c.conf.download_dir, (data[0] & 1) != 0 ? "/tmp" : "", sizeof c.conf.download_dir);
    std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
    int r = on_push_message(nullptr, nullptr, nullptr, payload.c_str(), payload.size());
    if (r != 0 && r != -1) abort();
    c.drop_messages();
    return 0;
}
