// Runs arbitrary request texts through the command processor against a context with
// a few tasks and files. The first byte chooses whether a download directory is set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../remote/cmd_context.h"
#include "remote/cmd_process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CmdContext& c = cmd_fuzz_context();
    vn_strncpy(c.conf.download_dir, (data[0] & 1) != 0 ? "/tmp" : "", sizeof c.conf.download_dir);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    char* reply = vn_cmd_process(&c.ctx, text.c_str());
    if (reply != nullptr && reply[0] == '\0') abort();  // a reply is never empty
    free(reply);
    c.drop_messages();
    // A stored cookie never holds what the processor must refuse.
    if (vn_qzuss_acceptable(c.ctx.auth->qzuss) == 0 && c.ctx.auth->qzuss[0] != '\0') abort();
    return 0;
}
