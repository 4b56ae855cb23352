// tarsa_ctl commands that speak the command port (framed JSON over TCP).
#include <cjson/cJSON.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "download/dl_record.h"
#include "remote/cmd_client.h"
#include "remote/cmd_process.h"
#include "remote/tarsa_ctl.h"

namespace {

// One exchange with the daemon. On success `description` holds the parsed result
// (a JSON null when the daemon answered null). With --json the raw reply is printed
// unless `quiet` (internal look-ups).
int port_request(const ctl_options& opts, int code, const cJSON* params, ctl_json* description, bool quiet = false) {
    // Without params, a null pointer rather than empty text is passed down, so the exchange is
    // told there is no parameter text at all.
    std::string params_text = params != nullptr ? ctl_json_print(params) : "";
    std::string desc_text;
    std::string reply;
    std::string error;
    int rc = ctl_port_exchange(opts, code, params != nullptr ? &params_text : nullptr, &desc_text, &error, &reply);
    // The raw reply is printed before it is checked, so with --json a reply whose description
    // turns out malformed is still shown.
    if (opts.json && !quiet && !reply.empty()) printf("%s\n", reply.c_str());
    if (rc != CTL_EXIT_OK) return ctl_fail(rc, error);
    // A daemon answering null parses to a JSON null item, which is a non-null pointer, so only
    // text cJSON cannot parse fails here.
    description->reset(cJSON_Parse(desc_text.c_str()));
    if (!*description) return ctl_fail(CTL_EXIT_REFUSED, "malformed reply description: " + desc_text);
    return CTL_EXIT_OK;
}

// Splits "--opt value" pairs from positional arguments; false on an unknown option.
bool split_args(const std::vector<std::string>& args, std::initializer_list<const char*> known,
                std::vector<std::pair<std::string, std::string>>* options, std::vector<std::string>* positional,
                std::string* error) {
    // Each argument starting with "--" must be a known option and consumes the next argument as
    // its value, even if that value starts with "--". For example {"--name","x","u"} gives options
    // [("name","x")] and positional ["u"].
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) != 0) {
            positional->push_back(a);
            continue;
        }
        bool found = false;
        for (const char* k : known) found = found || a == k;
        // The check stays the same whether the option is unknown or is the last argument, and only
        // the message tells them apart.
        if (!found || i + 1 >= args.size()) {
            *error = found ? "option " + a + " needs a value" : "unknown option " + a;
            return false;
        }
        // The option name is stored without its dashes, and run_add uses it directly as the JSON
        // key.
        options->emplace_back(a.substr(2), args[++i]);
    }
    return true;
}

// Each column is padded so the rows line up under the header, and the PROGRESS column is always 17
// characters because ctl_progress_bar returns that width for width 10.
void print_task_table(const cJSON* tasks) {
    printf("%-8s  %-32s  %-11s  %10s  %-17s  %s\n", "KEY", "NAME", "STATE", "SIZE", "PROGRESS", "SPEED");
    int count = 0;
    const cJSON* t = nullptr;
    cJSON_ArrayForEach(t, tasks) {
        int state = static_cast<int>(ctl_json_number(t, "state"));
        int error_code = static_cast<int>(ctl_json_number(t, "errorCode"));
        double total = ctl_json_number(t, "totalSize");
        double done = ctl_json_number(t, "downloadSize");
        std::string st = ctl_state_name(state, error_code);
        // Failed tasks show their error number, for example state 4 with error 7 prints "failed
        // (7)". The no-disk error already has its own name.
        if (state == 4 && error_code != DL_ERR_NO_DOWNLOAD_DIR && error_code != 0) st += " (" + std::to_string(error_code) + ")";
        // Speed is shown only for tasks in state 1 (downloading).
        std::string speed = state == 1 ? ctl_format_kib(ctl_json_number(t, "speed")) + "/s" : "";
        // A 32-character key fitted to width 8 shows its first 5 characters then "...". Those 5
        // characters are enough to pass to start, pause or remove as a prefix when they are
        // unique.
        printf("%-8s  %s  %-11s  %10s  %s  %s\n", ctl_fit(ctl_json_text(t, "md5"), 8).c_str(),
               ctl_fit(ctl_json_text(t, "name"), 32).c_str(), st.c_str(), total > 0 ? ctl_format_kib(total).c_str() : "?",
               ctl_progress_bar(done, total, 10).c_str(), speed.c_str());
        count++;
    }
    if (count == 0) printf("(no tasks)\n");
}

// ---- Commands ------------------------------------------------------------------

int run_add(const ctl_options& opts, const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;
    std::string error;
    if (!split_args(args, {"--name", "--refer", "--path", "--id"}, &options, &positional, &error)) {
        return ctl_fail(CTL_EXIT_USAGE, error);
    }
    // The URL is optional: a request may carry only --refer.
    if (positional.size() > 1) return ctl_fail(CTL_EXIT_USAGE, "add takes one URL");
    ctl_json params(cJSON_CreateObject());
    if (!positional.empty()) cJSON_AddStringToObject(params.get(), "url", positional[0].c_str());
    bool has_refer = false;
    for (const auto& [key, value] : options) {
        // Options are copied in the order given, so a repeated option becomes a repeated key in
        // the request object.
        cJSON_AddStringToObject(params.get(), key.c_str(), value.c_str());
        has_refer = has_refer || key == "refer";
    }
    if (positional.empty() && !has_refer) return ctl_fail(CTL_EXIT_USAGE, "add needs a URL (or --refer)");
    ctl_json result;
    int rc = port_request(opts, CMD_ADD_DOWNLOAD, params.get(), &result);
    if (rc != CTL_EXIT_OK) return rc;
    // errorCode 1 is the daemon's answer when the task list already holds CMD_MAX_TASKS tasks.
    if (ctl_json_number(result.get(), "errorCode") == 1) return ctl_fail(CTL_EXIT_REFUSED, "refused: the task list is full");
    const char* key = ctl_json_text(result.get(), "md5");
    // ctl_json_text gives "" for a missing or non-string md5, so a reply without a key counts as a
    // refusal.
    if (*key == '\0') return ctl_fail(CTL_EXIT_REFUSED, "refused: the daemon queued no task");
    if (!opts.json) printf("added %s\n", key);
    return CTL_EXIT_OK;
}

int run_list(const ctl_options& opts, const std::vector<std::string>& args) {
    if (!args.empty()) return ctl_fail(CTL_EXIT_USAGE, "list takes no arguments");
    ctl_json result;
    int rc = port_request(opts, CMD_GET_DOWNLOADING_LIST, nullptr, &result);
    if (rc != CTL_EXIT_OK) return rc;
    if (!cJSON_IsArray(result.get())) return ctl_fail(CTL_EXIT_REFUSED, "unexpected reply");
    if (!opts.json) print_task_table(result.get());
    return CTL_EXIT_OK;
}

int run_files(const ctl_options& opts, const std::vector<std::string>& args) {
    if (!args.empty()) return ctl_fail(CTL_EXIT_USAGE, "files takes no arguments");
    ctl_json result;
    int rc = port_request(opts, CMD_GET_FILE_VIDEOS, nullptr, &result);
    if (rc != CTL_EXIT_OK) return rc;
    // A JSON null here means the daemon has no download directory, which is distinct from an empty
    // array, meaning no files.
    if (cJSON_IsNull(result.get())) return ctl_fail(CTL_EXIT_REFUSED, "the daemon has no download directory");
    if (!cJSON_IsArray(result.get())) return ctl_fail(CTL_EXIT_REFUSED, "unexpected reply");
    // With --json the raw reply was already printed by port_request.
    if (opts.json) return CTL_EXIT_OK;
    printf("%-40s  %10s  %s\n", "NAME", "SIZE", "DLNA");
    const cJSON* f = nullptr;
    int count = 0;
    cJSON_ArrayForEach(f, result.get()) {
        printf("%s  %10s  %s\n", ctl_fit(ctl_json_text(f, "name"), 40).c_str(),
               ctl_format_kib(ctl_json_number(f, "totalSize")).c_str(), ctl_json_text(f, "dlna"));
        count++;
    }
    if (count == 0) printf("(no files)\n");
    return CTL_EXIT_OK;
}

// The full task key for a key or a unique prefix of one.
int resolve_key(const ctl_options& opts, const std::string& prefix, std::string* key) {
    // An empty prefix would match every key, so it is rejected before asking the daemon.
    if (prefix.empty()) return ctl_fail(CTL_EXIT_USAGE, "a task key (or a unique prefix of one) is needed");
    ctl_json tasks;
    // The list is fetched quietly so that --json prints only the reply of the real command, not
    // this look-up.
    int rc = port_request(opts, CMD_GET_DOWNLOADING_LIST, nullptr, &tasks, true);
    if (rc != CTL_EXIT_OK) return rc;
    std::string match;
    size_t matches = 0;
    const cJSON* t = nullptr;
    cJSON_ArrayForEach(t, tasks.get()) {
        const char* md5 = ctl_json_text(t, "md5");
        // Matching ignores case and only the first match is kept. Counting continues so that, for
        // example, prefix "ab" against keys "abc…" and "ABd…" gives two matches and is reported
        // ambiguous.
        if (strncasecmp(md5, prefix.c_str(), prefix.size()) == 0 && ++matches == 1) match = md5;
    }
    if (matches == 1) {
        *key = match;
        return CTL_EXIT_OK;
    }
    if (matches > 1) return ctl_fail(CTL_EXIT_USAGE, "task key prefix " + prefix + " is ambiguous");
    // A whole key is sent as it is: the task may have left the list meanwhile.
    if (prefix.size() == 32 && prefix.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        *key = prefix;
        return CTL_EXIT_OK;
    }
    return ctl_fail(CTL_EXIT_USAGE, "no task key starts with " + prefix);
}

// Two requests are made: the list to resolve the key, then the command itself with {"md5": key}.
int run_by_key(const ctl_options& opts, const std::vector<std::string>& args, int code, const char* verb) {
    if (args.size() != 1) return ctl_fail(CTL_EXIT_USAGE, std::string(verb) + " takes one task key");
    std::string key;
    int rc = resolve_key(opts, args[0], &key);
    if (rc != CTL_EXIT_OK) return rc;
    ctl_json params(cJSON_CreateObject());
    cJSON_AddStringToObject(params.get(), "md5", key.c_str());
    ctl_json result;
    rc = port_request(opts, code, params.get(), &result);
    if (rc != CTL_EXIT_OK) return rc;
    // The daemon answers the string "deny" when it has no download directory and "accept"
    // otherwise. Any other reply is unexpected.
    if (ctl_json_is(result.get(), "deny")) return ctl_fail(CTL_EXIT_REFUSED, "refused: the daemon has no download directory");
    if (!ctl_json_is(result.get(), "accept")) return ctl_fail(CTL_EXIT_REFUSED, "unexpected reply");
    if (!opts.json) printf("%s %s: accepted\n", verb, key.c_str());
    return CTL_EXIT_OK;
}

int run_start(const ctl_options& o, const std::vector<std::string>& a) { return run_by_key(o, a, CMD_START_DOWNLOAD, "start"); }
int run_pause(const ctl_options& o, const std::vector<std::string>& a) { return run_by_key(o, a, CMD_PAUSE_DOWNLOAD, "pause"); }
int run_remove(const ctl_options& o, const std::vector<std::string>& a) {
    return run_by_key(o, a, CMD_REMOVE_DOWNLOADING, "remove");
}

int run_rm_file(const ctl_options& opts, const std::vector<std::string>& args) {
    // The file name is sent as given, with no prefix matching against the file list.
    if (args.size() != 1 || args[0].empty()) return ctl_fail(CTL_EXIT_USAGE, "rm-file takes one file name");
    ctl_json params(cJSON_CreateObject());
    cJSON_AddStringToObject(params.get(), "name", args[0].c_str());
    ctl_json result;
    int rc = port_request(opts, CMD_REMOVE_DOWNLOADED, params.get(), &result);
    if (rc != CTL_EXIT_OK) return rc;
    if (ctl_json_is(result.get(), "deny")) {
        return ctl_fail(CTL_EXIT_REFUSED, "refused: " + args[0] +
                                              " is not a file of the download directory, or there is no download directory");
    }
    if (!ctl_json_is(result.get(), "accept")) return ctl_fail(CTL_EXIT_REFUSED, "unexpected reply");
    if (!opts.json) printf("rm-file %s: accepted\n", args[0].c_str());
    return CTL_EXIT_OK;
}

// Device and hardware information come from two separate requests. With --json both raw replies
// are printed, one after the other.
int run_info(const ctl_options& opts, const std::vector<std::string>& args) {
    if (!args.empty()) return ctl_fail(CTL_EXIT_USAGE, "info takes no arguments");
    ctl_json device;
    ctl_json hardware;
    int rc = port_request(opts, CMD_GET_DEVICE_INFO, nullptr, &device);
    // The hardware query is made only if the device query succeeded.
    if (rc == CTL_EXIT_OK) rc = port_request(opts, CMD_GET_HW_INFO, nullptr, &hardware);
    if (rc != CTL_EXIT_OK) return rc;
    if (opts.json) return CTL_EXIT_OK;
    printf("daemon version    %s\n", ctl_json_text(device.get(), "Manager_version"));
    printf("firmware          %s\n", ctl_json_text(device.get(), "FW_version"));
    printf("hardware          %s\n", ctl_json_text(device.get(), "HW_version"));
    printf("cpu               %s x%d, %d MHz, %s\n", ctl_json_text(hardware.get(), "CPU_type"),
           static_cast<int>(ctl_json_number(hardware.get(), "CPU_number")),
           static_cast<int>(ctl_json_number(hardware.get(), "CPU_speed")), ctl_json_text(hardware.get(), "CPU_vendor"));
    printf("memory            %d of %d MB used\n", static_cast<int>(ctl_json_number(hardware.get(), "Memory_usedSize")),
           static_cast<int>(ctl_json_number(hardware.get(), "Memory_totalSize")));
    return CTL_EXIT_OK;
}

int run_partition(const ctl_options& opts, const std::vector<std::string>& args) {
    if (!args.empty()) return ctl_fail(CTL_EXIT_USAGE, "partition takes no arguments");
    ctl_json p;
    int rc = port_request(opts, CMD_GET_PARTITION_INFO, nullptr, &p);
    if (rc != CTL_EXIT_OK) return rc;
    // A missing errorCode reads as 0 and is treated as success.
    int error_code = static_cast<int>(ctl_json_number(p.get(), "errorCode"));
    // -2 means no download directory, and any other non-zero value means the disk size could not
    // be read.
    if (error_code == -2) return ctl_fail(CTL_EXIT_REFUSED, "the daemon has no download directory");
    if (error_code != 0) return ctl_fail(CTL_EXIT_REFUSED, "the daemon cannot read the disk size");
    if (opts.json) return CTL_EXIT_OK;
    double used = ctl_json_number(p.get(), "usedSize");
    double total = ctl_json_number(p.get(), "totalSize");
    printf("disk %s, directory %s: %.0f MiB of %.0f MiB used (%.0f%%)\n", ctl_json_text(p.get(), "disk"),
           ctl_json_text(p.get(), "path"), used, total, total > 0 ? 100.0 * used / total : 0.0);
    return CTL_EXIT_OK;
}

int run_ping(const ctl_options& opts, const std::vector<std::string>& args) {
    if (!args.empty()) return ctl_fail(CTL_EXIT_USAGE, "ping takes no arguments");
    ctl_json result;
    int rc = port_request(opts, CMD_KEEP_ALIVE, nullptr, &result);
    if (rc != CTL_EXIT_OK) return rc;
    if (!ctl_json_is(result.get(), "alive")) return ctl_fail(CTL_EXIT_REFUSED, "unexpected reply");
    if (!opts.json) printf("alive\n");
    return CTL_EXIT_OK;
}

// Set by the SIGINT/SIGTERM handler and polled by the watch loop and its nap loop.
std::atomic<bool> g_interrupted{false};
void on_interrupt(int) { g_interrupted.store(true); }

int run_watch(const ctl_options& opts, const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;
    std::string error;
    if (!split_args(args, {"--interval"}, &options, &positional, &error)) return ctl_fail(CTL_EXIT_USAGE, error);
    if (!positional.empty()) return ctl_fail(CTL_EXIT_USAGE, "watch takes no arguments");
    double interval = 1.0;
    // The last --interval wins. atof gives 0 for text that is not a number, which the next check
    // rejects.
    for (const auto& [key, value] : options) interval = atof(value.c_str());
    // The negated comparison also rejects NaN, which compares false with everything.
    if (!(interval >= 0.1)) return ctl_fail(CTL_EXIT_USAGE, "--interval needs a number of seconds (0.1 or more)");

    // The handler is installed with no flags, replacing the default action of both signals so that
    // the loop ends normally and prints a final newline.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    bool first = true;
    while (!g_interrupted.load()) {
        ctl_json tasks;
        // The copy turns off --json for the requests so the raw reply is not echoed on every
        // refresh. JSON output is printed below from the parsed list instead.
        ctl_options quiet = opts;
        quiet.json = false;
        // The first failure ends the command; later ones are shown in place, so that a
        // daemon restart can be watched through.
        if (first) {
            int rc = port_request(quiet, CMD_GET_DOWNLOADING_LIST, nullptr, &tasks, true);
            if (rc != CTL_EXIT_OK) return rc;
            first = false;
        } else if (port_request(quiet, CMD_GET_DOWNLOADING_LIST, nullptr, &tasks, true) != CTL_EXIT_OK) {
            // Clearing the list makes this round print "daemon not reachable" instead of stale
            // tasks.
            tasks.reset();
        }
        time_t now = time(nullptr);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&now));
        // The two escape sequences move the cursor home and clear the screen, so each round
        // redraws in place.
        printf("\x1b[H\x1b[2J%s:%s  %s  (Ctrl-C ends)\n\n", opts.host.c_str(), opts.port.c_str(), stamp);
        if (!tasks) {
            printf("daemon not reachable\n");
        } else if (opts.json) {
            printf("%s\n", ctl_json_print(tasks.get()).c_str());
        } else {
            print_task_table(tasks.get());
        }
        fflush(stdout);
        // Sleeping in 0.1 s naps lets Ctrl-C end the wait within about 100 ms. An interval of 1.0
        // takes about ten naps.
        for (double slept = 0; slept < interval && !g_interrupted.load(); slept += 0.1) usleep(100000);
    }
    printf("\n");
    return CTL_EXIT_OK;
}

// Each entry gives the command name, its usage text, a one-line description and the handler that
// receives the arguments after the name.
const ctl_command kPortCommands[] = {
    {"add", "URL [--name NAME] [--refer PAGE] [--path PATH] [--id ID]", "add a download", run_add},
    {"list", "", "the downloads: name, state, size, progress and speed", run_list},
    {"files", "", "the downloaded files with their DLNA links", run_files},
    {"start", "KEY", "start a download (KEY: a task key or a unique prefix)", run_start},
    {"pause", "KEY", "pause a download", run_pause},
    {"remove", "KEY", "remove a download", run_remove},
    {"rm-file", "NAME", "delete a downloaded file", run_rm_file},
    {"info", "", "daemon, firmware and hardware information", run_info},
    {"partition", "", "the download disk and its use", run_partition},
    {"watch", "[--interval SECONDS]", "the download list, refreshed until Ctrl-C", run_watch},
    {"ping", "", "check that the daemon answers", run_ping},
};

}  // namespace

// The span covers the static table, so it stays valid for the whole program.
std::span<const ctl_command> ctl_port_commands() { return kPortCommands; }

std::string ctl_json_print(const cJSON* j) {
    // cJSON_PrintUnformatted returns a malloc'd string, released by free when the unique_ptr goes.
    // A failed print yields "".
    std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(j), free);
    return text ? text.get() : "";
}

const char* ctl_json_text(const cJSON* obj, const char* key) {
    // The lookup is case-sensitive. A missing key, a non-object or a non-string value all give "",
    // so callers can print the result without checks.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
}

double ctl_json_number(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    // A missing or non-number value reads as 0, which callers rely on, for example to treat a
    // missing errorCode as 0.
    return cJSON_IsNumber(item) ? item->valuedouble : 0;
}

bool ctl_json_is(const cJSON* j, const char* text) {
    // Used to recognise bare string replies such as "accept", "deny" and "alive".
    return cJSON_IsString(j) && j->valuestring != nullptr && strcmp(j->valuestring, text) == 0;
}

// Returns the status unchanged so callers can write return ctl_fail(...).
int ctl_fail(int status, const std::string& message) {
    fprintf(stderr, "tarsa_ctl: %s\n", message.c_str());
    return status;
}

// Client results are mapped to exit codes. Unreachable and timeout become CTL_EXIT_UNREACHABLE
// with a prefixed message, and any other client failure becomes CTL_EXIT_REFUSED with the client's
// own error text.
int ctl_port_exchange(const ctl_options& opts, int code, const std::string* params_json, std::string* description,
                      std::string* error, std::string* raw_reply) {
    std::string request = cmd_client_request_text(code, params_json != nullptr ? params_json->c_str() : nullptr);
    std::string reply;
    int rc = cmd_client_exchange(opts.host.c_str(), opts.port.c_str(), request, opts.timeout_ms, &reply, error);
    if (rc == CMD_CLIENT_UNREACHABLE || rc == CMD_CLIENT_TIMEOUT) {
        *error = "cannot reach the daemon's command port: " + *error;
        return CTL_EXIT_UNREACHABLE;
    }
    if (rc != CMD_CLIENT_OK) return CTL_EXIT_REFUSED;
    // The raw reply is stored before parsing, so a caller can still print a reply whose parse
    // fails.
    if (raw_reply != nullptr) *raw_reply = reply;
    // The response code is read but not checked: only the description matters to these commands.
    int response_code = 0;
    if (cmd_client_parse_reply(reply, &response_code, description) != CMD_CLIENT_OK) {
        *error = "malformed reply: " + reply;
        return CTL_EXIT_REFUSED;
    }
    return CTL_EXIT_OK;
}

// Maps the daemon's numeric task state to a word. State 4 is split by error code so that a missing
// download directory reads "no disk" rather than "failed".
const char* ctl_state_name(int reported, int error_code) {
    switch (reported) {
        case 1: return "downloading";
        case 2: return "paused";
        case 3: return "finished";
        case 4: return error_code == DL_ERR_NO_DOWNLOAD_DIR ? "no disk" : "failed";
        case 5: return "waiting";
        case 6: return "deleted";
        default: return "?";
    }
}

// The input is in KiB. For example, 1536 gives "1.5 MiB", 1048576 gives "1.0 GiB", and a negative
// or NaN value gives "0 KiB".
std::string ctl_format_kib(double kib) {
    char buf[32];
    if (!(kib >= 0)) kib = 0;
    if (kib < 1024) {
        snprintf(buf, sizeof buf, "%.0f KiB", kib);
    } else if (kib < 1024.0 * 1024) {
        snprintf(buf, sizeof buf, "%.1f MiB", kib / 1024);
    } else {
        snprintf(buf, sizeof buf, "%.1f GiB", kib / (1024.0 * 1024));
    }
    return buf;
}

// Returns width + 7 characters in both branches, so the column keeps its width. For example, done
// 5, total 20, width 10 gives ratio 0.25, 2 filled cells and "[##        ]  25%".
std::string ctl_progress_bar(double done, double total, int width) {
    if (width < 1) width = 1;
    std::string bar = "[";
    if (!(total > 0)) {
        bar.append(static_cast<size_t>(width), ' ');
        bar += "]     ";
        return bar;
    }
    double ratio = done / total;
    // The ratio is clamped to 0..1, so a NaN, a negative done or done > total cannot give a
    // negative or overlong fill.
    if (!(ratio >= 0)) ratio = 0;
    if (ratio > 1) ratio = 1;
    int filled = static_cast<int>(std::floor(ratio * width));
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), ' ');
    char pct[16];
    snprintf(pct, sizeof pct, "] %3d%%", static_cast<int>(std::floor(ratio * 100)));
    bar += pct;
    return bar;
}

// Pads short text with spaces to exactly width and cuts long text with "...". For example,
// "abcdefghij" at width 8 becomes "abcde...", and at width 3 or less the text is simply cut.
std::string ctl_fit(const std::string& text, size_t width) {
    if (text.size() <= width) return text + std::string(width - text.size(), ' ');
    if (width <= 3) return text.substr(0, width);
    return text.substr(0, width - 3) + "...";
}
