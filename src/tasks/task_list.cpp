/*
 * Holds the download tasks in a singly linked list with head and tail, each node owning its
 * VantoNodeInfo, plus one separate deleted record that lives as long as the list. AddTask appends,
 * lookups go by record pointer, URL, key or identifier, and DeleteTask unlinks and frees.
 * total_num counts nodes; working_amount changes only through add_working_amount and is reset when
 * AddTask starts a fresh list.
 */
#include "tasks/task_list.h"

#include <new>

#include "core/vn_util.h"

namespace {

// Case-insensitive prefix test; a null or empty identifier never matches.
bool id_has_prefix(const char* id, const char* prefix, size_t len) {
    return id != nullptr && id[0] != '\0' && vn_strncasecmp(id, prefix, len) == 0;
}

template <typename Field>
TaskNode* find_task_by(TaskList* list, const char* text, size_t limit, Field field) {
    if (list == nullptr || text == nullptr) return nullptr;
    for (TaskNode* node = list->head; node != nullptr; node = node->next) {
        // Each comparison ignores case and stops at the field's size, so input longer than the
        // field matches on its first limit characters.
        if (node->data != nullptr && vn_strncasecmp(field(node->data), text, limit) == 0) return node;
    }
    return nullptr;
}

}  // namespace

int is_task_downloading(int state) { return state == TASK_STARTING || state == TASK_DOWNLOADING; }
int is_task_downloaded(int state) { return state == TASK_FINISHED; }
int is_task_error(int state) {
    return state == TASK_FAILED || state == TASK_ERROR || state == TASK_WAIT_URL;
}

int is_upgrade_task(const char* id) {
    // A non-empty leading part of "-1": "-1" or "-". Matching the whole identifier
    // keeps "-12" or "-1abc" from being taken for the upgrade task.
    if (id == nullptr || id[0] == '\0') return 0;
    return vn_strcasecmp(id, "-1") == 0 || vn_strcasecmp(id, "-") == 0;
}

// The lengths are those of the prefixes: "tarsavel-" has 9 characters and "mrkvo-" 6.
int is_tarsavel_task(const char* id) { return id_has_prefix(id, "tarsavel-", 9); }
int is_mrkvo_task(const char* id) { return id_has_prefix(id, "mrkvo-", 6); }

void list_init(TaskList** owner) {
    if (owner == nullptr) return;
    auto* list = new (std::nothrow) TaskList{};
    if (list == nullptr) return;
    list->deleted = new (std::nothrow) VantoNodeInfo{};
    // Without a deleted record the list is given up entirely, so *owner is set only for a complete
    // list.
    if (list->deleted == nullptr) {
        delete list;
        return;
    }
    *owner = list;
}

void FreeList(TaskList** owner) {
    if (owner == nullptr || *owner == nullptr) return;
    TaskList* list = *owner;
    TaskNode* node = list->head;
    while (node != nullptr) {
        TaskNode* next = node->next;
        if (node->data != nullptr) VN_Log(4, "[%s]free list with node url[%s]", "FreeTasks", vn_url_for_log(node->data->url).c_str());
        delete node->data;
        delete node;
        node = next;
    }
    delete list->deleted;
    delete list;
    *owner = nullptr;
}

TaskNode* AddTask(TaskList* list, VantoNodeInfo* rec) {
    if (list == nullptr || rec == nullptr) return nullptr;
    if (FindTaskByRef(list, rec) != nullptr) {
        VN_Log(2, "[%s]task with url[%s] exist, ignore!", "AddTask", vn_url_for_log(rec->url).c_str());
        // Only the same record pointer counts as a duplicate here; on refusal or allocation
        // failure rec is not freed and stays the caller's.
        return nullptr;
    }
    auto* node = new (std::nothrow) TaskNode{};
    if (node == nullptr) return nullptr;
    node->data = rec;
    if (list->head == nullptr) {
        // A fresh list: stale counters from the last one are cleared.
        list->total_num = 0;
        list->working_amount = 0;
        node->id = 0;
        list->head = node;
    } else {
        // Node ids grow by one from the tail and restart at 0 only on an empty list. Example: with
        // ids 0, 1, 2, deleting 1 and adding gives 3, while deleting the tail 2 first gives 2
        // again.
        node->id = list->tail->id + 1;
        list->tail->next = node;
    }
    list->tail = node;
    list->total_num += 1;
    VN_Log(3, "[%s]task url[%s] md5[%s] id[%d] add complete, with total num[%d]", "AddTask", vn_url_for_log(rec->url).c_str(),
           rec->md5, node->id, list->total_num);
    return node;
}

void DeleteTask(TaskList* list, TaskNode* node) {
    if (list == nullptr || node == nullptr) return;
    TaskNode* prev = nullptr;
    TaskNode* cur = list->head;
    while (cur != nullptr && cur != node) {
        prev = cur;
        cur = cur->next;
    }
    if (cur == nullptr) return;  // not an element of this list
    if (prev == nullptr) {
        list->head = node->next;
    } else {
        prev->next = node->next;
    }
    // Removing the tail makes its predecessor the tail; removing the only node leaves head and
    // tail null.
    if (list->tail == node) list->tail = prev;
    list->total_num -= 1;
    delete node->data;
    delete node;
}

void DeleteVantoNodeInfo(TaskList* list, VantoNodeInfo* rec) {
    // A record not in the list gives a null node, which DeleteTask ignores.
    DeleteTask(list, FindTaskByRef(list, rec));
}

TaskNode* FindTaskByRef(TaskList* list, const VantoNodeInfo* rec) {
    if (list == nullptr || rec == nullptr) return nullptr;
    for (TaskNode* node = list->head; node != nullptr; node = node->next) {
        if (node->data == rec) return node;
    }
    return nullptr;
}

TaskNode* FindTaskByUrl(TaskList* list, const char* url) {
    return find_task_by(list, url, TASK_URL_SIZE, [](VantoNodeInfo* t) { return t->url; });
}

TaskNode* FindTaskByMD5(TaskList* list, const char* md5) {
    return find_task_by(list, md5, TASK_MD5_SIZE, [](VantoNodeInfo* t) { return t->md5; });
}

TaskNode* FindTaskByID(TaskList* list, const char* id) {
    return find_task_by(list, id, TASK_SHORT_SIZE, [](VantoNodeInfo* t) { return t->id; });
}

void dumpList(TaskList* list) {
    if (list == nullptr) return;
    for (TaskNode* node = list->head; node != nullptr; node = node->next) {
        if (node->data == nullptr) continue;
        VN_Log(4, "[%s]Node id[%d] filenmae[%s] state[%d] refer[%s]", "dumpList", node->id,
               node->data->filename, node->data->state, node->data->refer);
    }
}

void add_working_amount(TaskList* list, int delta) {
    // No bound or clamp is kept, so increments and decrements have to balance;
    // store_downloading_list writes only while the value is above 0 unless forced.
    if (list != nullptr) list->working_amount += delta;
}
