// The task list: every download the daemon knows about (waiting, running, stopped,
// failed) is one VantoNodeInfo in one singly linked TaskList owned by the LinkContext.
// Task operations add, start, stop and remove tasks; status tracking copies progress
// into the records and removes finished ones; the list cache reads and writes it; the
// command channels walk it from `head` along `next` to answer queries.
//
// Locking: the list and its records have no lock of their own. Every function here
// REQUIRES: LinkContext::lock held (the daemon's one recursive lock), whichever thread
// calls it; a test that owns a private list needs no lock.
#pragma once

#include <cstdint>

struct task_slot_t;                // download/download_service.h
using task_handle_t = task_slot_t*;

// Task states. 1 to 5 are the download service's states, copied unchanged.
enum : int32_t {
    TASK_WAITING = 0,      // queued, not handed to the download service
    TASK_FAILED = 1,       // failed; error_code tells why
    TASK_STOPPED = 2,      // stopped by a command or reported stopped
    TASK_STARTING = 3,     // handed over, not yet transferring
    TASK_DOWNLOADING = 4,  // transferring
    TASK_FINISHED = 5,     // complete; moves to the file list
    TASK_ERROR = 6,        // reserved; counted as failed
    TASK_ADD_FAILED = 7,   // the download service refused the task
    TASK_WAIT_URL = 8,     // remote-link task waiting for a new link
    TASK_DELETED = 9,      // only in the deleted-task record
};

constexpr int TASK_FILENAME_SIZE = 256;
constexpr int TASK_URL_SIZE = 1024;
constexpr int TASK_MD5_SIZE = 33;
constexpr int TASK_SHORT_SIZE = 64;

// One download task. Text fields are zero-terminated, filled with vn_copy (cut, never
// refused). A value-initialised record (`VantoNodeInfo{}`) is waiting with no handle.
struct VantoNodeInfo {
    char filename[TASK_FILENAME_SIZE];  // output file name; one path component
    char url[TASK_URL_SIZE];            // download address (empty for an unresolved cloud-drive task)
    char kvo_path[TASK_URL_SIZE];       // path in the personal cloud drive, else empty
    char refer[TASK_URL_SIZE];          // referring page
    char md5[TASK_MD5_SIZE];            // task key: 32 lower-case hex digits
    char type[TASK_SHORT_SIZE];         // resource type text, not interpreted
    int32_t state;                      // TASK_*
    double filesize;                    // KiB
    double downloaded;                  // KiB
    double speed;                       // KiB per second
    task_handle_t handle;               // non-null while handed to the download service
    char id[TASK_SHORT_SIZE];           // decides the kind of task
    int32_t error_code;                 // last download service error code
    int32_t retry_count;                // retryable failures of a remote-link task since its start
};

// One list element; owns its record.
struct TaskNode {
    VantoNodeInfo* data;  // owned, freed with the element
    int32_t id;           // sequence number, shown in log lines only
    TaskNode* next;
};

struct TaskList {
    char cache_path[256];         // downloading-list cache file; empty until the disk is known
    char delete_cache_path[256];  // delete cache file
    TaskNode* head;               // oldest element, or null
    TaskNode* tail;               // newest element; meaningful while head is not null
    VantoNodeInfo* deleted;       // last deleted remote-link task (state 9); never null
    int32_t working_amount;       // tasks counted as handed to the download service
    int32_t total_num;            // elements in the list
};

// ---- State predicates (pure) -------------------------------------------------
int is_task_downloading(int state);  // 3 or 4
int is_task_downloaded(int state);   // 5
int is_task_error(int state);        // 1, 6 or 8

// ---- Kinds of task by identifier (case-insensitive; pure) --------------------
int is_upgrade_task(const char* id);   // "-1" or "-" exactly
int is_tarsavel_task(const char* id);  // begins with "tarsavel-"
int is_mrkvo_task(const char* id);     // begins with "mrkvo-"

// ---- List operations ---------------------------------------------------------
// Allocates an empty list with its zeroed deleted-task record into *owner.
void list_init(TaskList** owner);
// Frees every element, the deleted-task record and the header; *owner becomes null.
void FreeList(TaskList** owner);
// Appends `rec`, which then belongs to the list, and returns its element. Null (the
// caller keeps `rec`) for a null list or record, an allocation failure, or a record
// that is already in the list. Does not look for equal URLs or keys.
TaskNode* AddTask(TaskList* list, VantoNodeInfo* rec);
// Unlinks and frees the element and its record; total_num - 1. Leaves working_amount.
void DeleteTask(TaskList* list, TaskNode* node);
// Deletes the element holding this very record, if any.
void DeleteVantoNodeInfo(TaskList* list, VantoNodeInfo* rec);
TaskNode* FindTaskByRef(TaskList* list, const VantoNodeInfo* rec);
// First element whose field equals `text` ignoring case, or null.
TaskNode* FindTaskByUrl(TaskList* list, const char* url);
TaskNode* FindTaskByMD5(TaskList* list, const char* md5);
TaskNode* FindTaskByID(TaskList* list, const char* id);
void dumpList(TaskList* list);
void add_working_amount(TaskList* list, int delta);
