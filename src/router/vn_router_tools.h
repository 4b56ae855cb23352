// The router's configuration tool `tarsa_db` and event tool `tarsa_event`, run as
// external programs with an argument vector (never a shell) and a deadline
// (TARSA_TOOL_TIMEOUT_MS). The program names are the settings TARSA_DB_PROGRAM and
// TARSA_EVENT_PROGRAM. Both wrappers keep no state; any thread may call them.
#pragma once

// Configuration keys: "tarsa_db get <word>".
enum : int {
    TARSA_DB_PASSWORD = 1,         // password
    TARSA_DB_DEVICEID = 2,         // device_id, lower-cased
    TARSA_DB_DEVICENAME = 3,       // device_name
    TARSA_DB_DEVICE_SSID = 4,      // device_ssid, lower-cased
    TARSA_DB_FW_VERSION = 5,       // fw_version, lower-cased
    TARSA_DB_DLNA_NAME = 6,        // dlna_name
    TARSA_DB_DEVICE_NICKNAME = 7,  // device_nickname
};

// Event kinds: "tarsa_event <word> <argument>".
enum : int {
    TARSA_EVENT_UPGRADE = 1,      // upgrade <image path>, started in the background
    TARSA_EVENT_UPDATE_DLNA = 2,  // update_dlna <absolute file path>
    TARSA_EVENT_GET_DLNA = 3,     // get_dlna <absolute file path>: prints the file's URL
    TARSA_EVENT_UNMOUNT = 4,      // unmount, without an argument
};

constexpr int TARSA_DB_VALUE_SIZE = 64;
constexpr int TARSA_EVENT_RESULT_SIZE = 1024;

// Reads one value into `out` (64 bytes): the last line the tool prints, at most 63
// characters, without line ends, lower-cased for keys 2, 4 and 5. `out` is left
// unchanged when the tool cannot be started, times out or prints nothing. Returns the
// tool's exit status; 0 without running anything for an unknown key; negative when
// the tool could not be run to its end.
int tarsa_db(int key, char* out);

// Runs one event command; `arg` reaches the tool as one argument whatever it holds.
// With `result` (1024 bytes) the last output line is kept there; for
// TARSA_EVENT_GET_DLNA it is emptied when it is not an "http://" URL (a previous URL
// is kept when the tool prints nothing). Returns the tool's exit status; negative when
// nothing ran or the tool could not be run to its end.
int tarsa_event(int kind, const char* arg, char* result);
