/*
 * Runs the external tarsa_db and tarsa_event helpers as argv lists, with program names and a time
 * limit taken from settings, and turns the last line of their output into a result string.
 * tarsa_db maps a numeric key to a word through kDbKeys and lowercases some values; tarsa_event
 * maps an event kind to a word, detaches the upgrade command and runs the rest synchronously.
 */
#include "router/vn_router_tools.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/vn_process.h"
#include "core/vn_util.h"

namespace {

struct DbKey {
    const char* word;
    bool lower;
};

// Indexed by key - 1.
constexpr DbKey kDbKeys[] = {
    {"password", false},   {"device_id", true},  {"device_name", false},     {"device_ssid", true},
    {"fw_version", true},  {"dlna_name", false}, {"device_nickname", false},
};

// Default 10000 ms, shared by both tools.
int tool_timeout_ms() { return static_cast<int>(vn_setting_int("TARSA_TOOL_TIMEOUT_MS", 10000)); }

const char* event_word(int kind) {
    switch (kind) {
    case TARSA_EVENT_UPGRADE: return "upgrade";
    case TARSA_EVENT_UPDATE_DLNA: return "update_dlna";
    case TARSA_EVENT_GET_DLNA: return "get_dlna";
    case TARSA_EVENT_UNMOUNT: return "unmount";
    default: return nullptr;
    }
}

// The command as it would be typed, for the log only; nothing interprets it.
std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

}  // namespace

int tarsa_db(int key, char* out) {
    if (key < TARSA_DB_PASSWORD || key > TARSA_DB_DEVICE_NICKNAME || out == nullptr) return 0;
    // Only keys that passed the range check reach this index.
    const DbKey& k = kDbKeys[key - 1];
    std::vector<std::string> argv = {vn_setting("TARSA_DB_PROGRAM", "tarsa_db"), "get", k.word};
    std::string output;
    int rc = vn_run_program(argv, tool_timeout_ms(), &output);
    // Start failure and timeout leave out untouched; so does empty output, and rc is returned
    // either way.
    if (rc == VN_RUN_NOT_STARTED || rc == VN_RUN_TIMEOUT) {
        VN_Log(1, "[%s]Failed to run command[%s]", "tarsa_db", command_text(argv).c_str());
        return rc;
    }
    if (output.empty()) return rc;
    std::string line = vn_last_line(output);
    char value[TARSA_DB_VALUE_SIZE];
    vn_copy(value, line.c_str());
    if (k.lower) {
        for (char* p = value; *p != '\0'; ++p) *p = static_cast<char>(vn_tolower(static_cast<unsigned char>(*p)));
    }
    // Copies the whole TARSA_DB_VALUE_SIZE buffer, so out must hold at least that many bytes.
    memcpy(out, value, sizeof value);
    return rc;
}

int tarsa_event(int kind, const char* arg, char* result) {
    const char* word = event_word(kind);
    if (arg == nullptr) arg = "";
    if (word == nullptr) {
        VN_Log(2, "Got unknown command type[%d] para[%s]", kind, arg);
        return -1;
    }
    std::string tool = vn_setting("TARSA_EVENT_PROGRAM", "tarsa_event");
    // The same bound as the router's command line buffer: "tarsa_event <word> <arg>".
    if (kind != TARSA_EVENT_UNMOUNT && strlen("tarsa_event ") + strlen(word) + strlen(arg) + 1 >= 1025) {
        VN_Log(1, "[%s]command too long", "tarsa_event");
        return -1;
    }
    // The argument is handed over as one argv entry: whatever it holds, no shell sees it.
    // The unmount command takes none.
    std::vector<std::string> argv = {tool, word};
    // So unmount with an empty argument runs with two entries, while every other kind passes arg
    // even when it is empty.
    if (kind != TARSA_EVENT_UNMOUNT || arg[0] != '\0') argv.emplace_back(arg);
    std::string cmd = command_text(argv);

    if (kind == TARSA_EVENT_UPGRADE) {
        // Runs in the background so that the tool can replace this daemon.
        if (vn_spawn_detached(argv) != 0) {
            VN_Log(1, "[%s] Failed to run command[%s]", "tarsa_event", cmd.c_str());
            return -1;
        }
        VN_Log(3, "[%s] run [%s] completely with result[%s].", "tarsa_event", cmd.c_str(), "(none)");
        return 0;
    }

    std::string output;
    // Output is captured only when the caller wants a result.
    int rc = vn_run_program(argv, tool_timeout_ms(), result != nullptr ? &output : nullptr);
    if (rc == VN_RUN_NOT_STARTED) {
        VN_Log(1, "[%s] Failed to run command[%s]", "tarsa_event", cmd.c_str());
        return rc;
    }
    // Only the last output line is kept; empty output leaves result as the caller passed it.
    if (result != nullptr) {
        if (!output.empty()) {
            std::string line = vn_last_line(output);
            VN_Log(3, "[%s] command [%s] result[%s].", "tarsa_event", cmd.c_str(), line.c_str());
            vn_strncpy(result, line.c_str(), TARSA_EVENT_RESULT_SIZE);
        }
        // A get_dlna result that is not a URL is cleared, including text left in the caller's
        // buffer.
        if (kind == TARSA_EVENT_GET_DLNA && string_is_url(result) == 0) result[0] = '\0';
    }
    VN_Log(3, "[%s] run [%s] completely with result[%s].", "tarsa_event", cmd.c_str(),
           result != nullptr ? result : "(none)");
    if (rc == VN_RUN_TIMEOUT) VN_Log(1, "[%s] command [%s] timed out", "tarsa_event", cmd.c_str());
    return rc;
}
