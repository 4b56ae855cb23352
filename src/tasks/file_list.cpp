/*
 * Keeps the downloaded-file list as a singly linked list with head and tail pointers, appending at
 * the tail and trimming from the head. Every element owns its FileInfo, so each removal path
 * (free_file_list, delete_file_node, the trim in add_file_info) frees the record together with its
 * node. Names stay unique ignoring case, because add_file_info asks find_file_by_name before each
 * append.
 */
#include "tasks/file_list.h"

#include <new>

#include "core/vn_util.h"

void file_list_init(FileList** owner) {
    if (owner == nullptr) return;
    auto* list = new (std::nothrow) FileList{};
    // On allocation failure *owner keeps its old value.
    if (list != nullptr) *owner = list;
}

void free_file_list(FileList** owner) {
    if (owner == nullptr || *owner == nullptr) return;
    FileList* list = *owner;
    FileNode* node = list->head;
    while (node != nullptr) {
        FileNode* next = node->next;
        if (node->data != nullptr) VN_Log(4, "[%s]free list with node name[%s]", "free_files", node->data->filename);
        delete node->data;
        delete node;
        node = next;
    }
    delete list;
    *owner = nullptr;
}

FileNode* add_file_info(FileList* list, FileInfo* rec) {
    if (rec == nullptr) return nullptr;
    if (list == nullptr) {
        delete rec;
        return nullptr;
    }
    // The search is skipped on an empty list; names compare ignoring case, so "A.mp4" is refused
    // while "a.mp4" is listed.
    if (list->head != nullptr && find_file_by_name(list, rec->filename) != nullptr) {
        VN_Log(2, "[%s]file with name[%s] exist, ignore!", "add_file_info", rec->filename);
        delete rec;
        return nullptr;
    }
    auto* node = new (std::nothrow) FileNode{};
    if (node == nullptr) {
        delete rec;  // neither leaked nor listed
        return nullptr;
    }
    node->data = rec;
    if (list->head == nullptr) {
        // A fresh list restarts its count, whatever an earlier list left behind.
        list->count = 0;
        list->head = node;
    } else {
        list->tail->next = node;
    }
    list->tail = node;
    list->count += 1;
    // Example: with 100 entries a new one makes count 101, so the head (the oldest) is freed and
    // count returns to 100; the new record is the tail and stays valid for the log below.
    if (list->count > FILE_LIST_MAX) delete_file_node(list, list->head);
    VN_Log(3, "[%s]file name[%s] size[%.2fkB] id[%s] url[%s] aad complete, with total num[%d]", "add_file_info",
           rec->filename, rec->filesize, rec->id, rec->dlna_url, list->count);
    return node;
}

FileNode* find_file_by_name(FileList* list, const char* name) {
    if (list == nullptr || name == nullptr) return nullptr;
    for (FileNode* node = list->head; node != nullptr; node = node->next) {
        if (node->data != nullptr && vn_strcasecmp(node->data->filename, name) == 0) return node;
    }
    return nullptr;
}

void delete_file_node(FileList* list, FileNode* node) {
    if (list == nullptr || node == nullptr) return;
    FileNode* prev = nullptr;
    FileNode* cur = list->head;
    // The list is singly linked, so the predecessor is found by walking from head; a node not in
    // this list is left alone.
    while (cur != nullptr && cur != node) {
        prev = cur;
        cur = cur->next;
    }
    if (cur == nullptr) return;
    if (prev == nullptr) {
        list->head = node->next;
    } else {
        prev->next = node->next;
    }
    // Removing the only element leaves prev null, so head and tail both become null.
    if (list->tail == node) list->tail = prev;
    list->count -= 1;
    delete node->data;
    delete node;
}

void dump_file_list(FileList* list) {
    if (list == nullptr) return;
    for (FileNode* node = list->head; node != nullptr; node = node->next) {
        if (node->data == nullptr) continue;
        VN_Log(4, "[%s]Node filenmae[%s] size[%.2fkB] id[%s] url[%s]", "dump_file_list", node->data->filename,
               node->data->filesize, node->data->id, node->data->dlna_url);
    }
}
