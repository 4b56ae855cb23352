/*
 * Tests the linked task list. The tests cover the predicates that classify state numbers and id
 * strings, adding and deleting nodes with their element numbers, case-insensitive searches, and
 * freeing. ListFixture gives each test a fresh list and reads back the node numbers from head to
 * tail. make_task fills only url, md5 and id, so predicates and searches see nothing else.
 */
#include "tasks/task_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/vn_util.h"

namespace {

VantoNodeInfo* make_task(const std::string& url, const std::string& md5 = "", const std::string& id = "") {
    auto* t = new VantoNodeInfo{};
    vn_copy(t->url, url.c_str());
    vn_copy(t->md5, md5.c_str());
    vn_copy(t->id, id.c_str());
    return t;
}

struct ListFixture : ::testing::Test {
    TaskList* list = nullptr;
    void SetUp() override { list_init(&list); }
    void TearDown() override { FreeList(&list); }
    std::vector<int> numbers() const {
        std::vector<int> out;
        for (TaskNode* n = list->head; n != nullptr; n = n->next) out.push_back(n->id);
        return out;
    }
};

// The state table gives the expected result of each predicate for states 0 to 9. Only 3 and 4
// count as downloading, only 5 as downloaded, and 1, 6 and 8 as errors. For ids, only exactly "-1"
// or "-" mark the upgrade task. "tarsavel-" and "mrkvo-" are prefixes matched regardless of case.
// A null id yields 0 for every predicate.
TEST(TaskPredicates, StatesAndKinds) {
    struct {
        int state;
        int downloading, downloaded, error;
    } states[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 0, 0}, {3, 1, 0, 0}, {4, 1, 0, 0},
                  {5, 0, 1, 0}, {6, 0, 0, 1}, {7, 0, 0, 0}, {8, 0, 0, 1}, {9, 0, 0, 0}};
    for (const auto& c : states) {
        EXPECT_EQ(is_task_downloading(c.state), c.downloading) << c.state;
        EXPECT_EQ(is_task_downloaded(c.state), c.downloaded) << c.state;
        EXPECT_EQ(is_task_error(c.state), c.error) << c.state;
    }
    struct {
        const char* id;
        int upgrade, tarsavel, mrkvo;
    } kinds[] = {
        {"-1", 1, 0, 0},          {"-", 1, 0, 0},         {"", 0, 0, 0},          {nullptr, 0, 0, 0},
        {"-12", 0, 0, 0},         {"1", 0, 0, 0},         {"-1abc", 0, 0, 0},     {"TARSAVEL-123", 0, 1, 0},
        {"tarsavel-", 0, 1, 0},   {"tarsavel", 0, 0, 0},  {"mrkvo-x", 0, 0, 1},   {"MRKVO-", 0, 0, 1},
        {"mrkvo", 0, 0, 0},       {"plain", 0, 0, 0},
    };
    for (const auto& c : kinds) {
        // A null char pointer cannot be streamed into the failure message, so a placeholder text
        // is shown instead.
        const char* shown = c.id != nullptr ? c.id : "(null)";
        EXPECT_EQ(is_upgrade_task(c.id), c.upgrade) << shown;
        EXPECT_EQ(is_tarsavel_task(c.id), c.tarsavel) << shown;
        EXPECT_EQ(is_mrkvo_task(c.id), c.mrkvo) << shown;
    }
}

// A new node is numbered one past the current tail. After the tail numbered 2 is deleted, the new
// tail is 1, so the next add is numbered 2 again.
TEST_F(ListFixture, ElementNumbersFollowTheLastElement) {
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->deleted, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_NE(AddTask(list, make_task("http://h/" + std::to_string(i))), nullptr);
    EXPECT_EQ(numbers(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(list->total_num, 3);

    // Deleting the last element moves tail back; the next add links after it.
    DeleteTask(list, list->tail);
    EXPECT_EQ(list->tail->id, 1);
    TaskNode* added = AddTask(list, make_task("http://h/new"));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->id, 2);
    EXPECT_EQ(list->head->next->next, added);
    EXPECT_EQ(list->total_num, 3);

    // Deleting the head and the middle keeps the links whole.
    DeleteTask(list, list->head);
    DeleteTask(list, list->head->next);
    EXPECT_EQ(numbers(), (std::vector<int>{1}));
    EXPECT_EQ(list->head, list->tail);
    EXPECT_EQ(list->total_num, 1);
}

// Once the list is empty, the next add starts numbering at 0 again and resets working_amount.
// DeleteTask alone had left the counter at 2.
TEST_F(ListFixture, AFreshListResetsItsCounters) {
    AddTask(list, make_task("http://a"));
    add_working_amount(list, 1);
    add_working_amount(list, 1);  // stale: counted twice
    DeleteTask(list, list->head);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->total_num, 0);
    EXPECT_EQ(list->working_amount, 2);  // delete leaves the counter alone

    TaskNode* n = AddTask(list, make_task("http://b"));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(list->head, n);
    EXPECT_EQ(list->tail, n);
    EXPECT_EQ(n->id, 0);
    EXPECT_EQ(list->total_num, 1);
    EXPECT_EQ(list->working_amount, 0);
}

// AddTask refuses a record pointer that is already in the list, yet accepts a different record
// whose URL differs only in case.
TEST_F(ListFixture, SearchesIgnoreCaseAndRefuseTheSameRecordTwice) {
    VantoNodeInfo* a = make_task("http://Host/Movie.MP4", "0123456789abcdef0123456789abcdef", "tarsavel-7");
    ASSERT_NE(AddTask(list, a), nullptr);
    EXPECT_EQ(AddTask(list, a), nullptr);  // the very same record
    EXPECT_EQ(list->total_num, 1);
    // AddTask itself does not compare URLs: callers look first.
    ASSERT_NE(AddTask(list, make_task("http://host/movie.mp4")), nullptr);

    // Two nodes match this URL; the earlier one, a, is returned.
    EXPECT_EQ(FindTaskByUrl(list, "HTTP://HOST/MOVIE.MP4")->data, a);
    EXPECT_EQ(FindTaskByMD5(list, "0123456789ABCDEF0123456789ABCDEF")->data, a);
    EXPECT_EQ(FindTaskByID(list, "TARSAVEL-7")->data, a);
    EXPECT_EQ(FindTaskByRef(list, a)->data, a);
    EXPECT_EQ(FindTaskByUrl(list, "http://host/other"), nullptr);
    // A null key or a null list makes a search return nullptr, and AddTask refuses a null list.
    EXPECT_EQ(FindTaskByUrl(list, nullptr), nullptr);
    EXPECT_EQ(FindTaskByMD5(nullptr, "x"), nullptr);
    EXPECT_EQ(AddTask(nullptr, a), nullptr);

    // Removes the node by its record pointer; the other record added above keeps the count at 1.
    DeleteVantoNodeInfo(list, a);
    EXPECT_EQ(list->total_num, 1);
    EXPECT_EQ(FindTaskByMD5(list, "0123456789abcdef0123456789abcdef"), nullptr);
    // Null arguments make DeleteTask do nothing, as the unchanged count shows.
    DeleteTask(list, nullptr);
    DeleteTask(nullptr, list->head);
    EXPECT_EQ(list->total_num, 1);
}

// At level 4 FreeList logs each node's URL as it frees it, then sets the caller's pointer to null,
// so a second call gets null and does nothing.
TEST(TaskListLifetime, FreeLogsEachTaskAndClearsTheOwner) {
    TaskList* list = nullptr;
    list_init(&list);
    AddTask(list, make_task("http://one"));
    AddTask(list, make_task("http://two"));
    VN_LogSetLevel(4);
    ::testing::internal::CaptureStderr();
    FreeList(&list);
    std::string log = ::testing::internal::GetCapturedStderr();
    VN_LogSetLevel(1);
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(log.find("[FreeTasks]free list with node url[http://one]"), std::string::npos);
    EXPECT_NE(log.find("[FreeTasks]free list with node url[http://two]"), std::string::npos);
    FreeList(&list);  // a second free is harmless
}

}  // namespace
