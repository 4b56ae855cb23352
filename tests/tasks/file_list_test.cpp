/*
 * Tests the file list, which keeps FileInfo records from the oldest at head to the newest at tail,
 * with a count, a name lookup that ignores case and a cap of FILE_LIST_MAX. Each fixture builds a
 * list with file_list_init and frees it with free_file_list, and names() reads it from head to
 * tail. Records handed to add_file_info belong to the list from then on, and a refused add returns
 * nullptr.
 */
#include "tasks/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vn_util.h"

namespace {

FileInfo* make_file(const std::string& name) {
    auto* f = new FileInfo{};
    vn_copy(f->filename, name.c_str());
    return f;
}

struct FileListFixture : ::testing::Test {
    FileList* list = nullptr;
    void SetUp() override { file_list_init(&list); }
    void TearDown() override { free_file_list(&list); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (FileNode* n = list->head; n != nullptr; n = n->next) out.emplace_back(n->data->filename);
        return out;
    }
};

TEST_F(FileListFixture, SameNameInOtherCaseIsRefused) {
    ASSERT_NE(add_file_info(list, make_file("movie.mp4")), nullptr);
    VN_LogSetLevel(2);
    ::testing::internal::CaptureStderr();
    // The name differs only in case, so the add is refused and logged at level 2; the list keeps
    // its one record.
    EXPECT_EQ(add_file_info(list, make_file("Movie.MP4")), nullptr);  // freed, not leaked (ASan)
    std::string log = ::testing::internal::GetCapturedStderr();
    VN_LogSetLevel(1);
    EXPECT_NE(log.find("[add_file_info]file with name[Movie.MP4] exist, ignore!"), std::string::npos);
    EXPECT_EQ(names(), (std::vector<std::string>{"movie.mp4"}));
    EXPECT_EQ(list->count, 1);
    EXPECT_EQ(find_file_by_name(list, "MOVIE.mp4"), list->head);
    EXPECT_EQ(find_file_by_name(list, nullptr), nullptr);
}

TEST_F(FileListFixture, KeepsTheHundredNewest) {
    // FILE_LIST_MAX + 1 adds push out the oldest, so f0 goes, f1 becomes the head and f100 the
    // tail.
    for (int i = 0; i <= FILE_LIST_MAX; ++i) ASSERT_NE(add_file_info(list, make_file("f" + std::to_string(i))), nullptr);
    EXPECT_EQ(list->count, FILE_LIST_MAX);
    EXPECT_STREQ(list->head->data->filename, "f1");
    EXPECT_STREQ(list->tail->data->filename, "f100");
    EXPECT_EQ(find_file_by_name(list, "f0"), nullptr);
}

TEST_F(FileListFixture, DeletingKeepsHeadAndTailRight) {
    add_file_info(list, make_file("only"));
    // Deleting the only node must clear head and set count to 0, or the next add would link onto a
    // freed node.
    delete_file_node(list, list->head);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->count, 0);
    ASSERT_NE(add_file_info(list, make_file("a")), nullptr);
    EXPECT_EQ(list->count, 1);

    add_file_info(list, make_file("b"));
    add_file_info(list, make_file("c"));
    // Removing the tail moves it back to b, so d is appended after b and the order becomes a, b,
    // d.
    delete_file_node(list, list->tail);  // newest
    EXPECT_STREQ(list->tail->data->filename, "b");
    add_file_info(list, make_file("d"));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "d"}));
    delete_file_node(list, list->head->next);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(add_file_info(nullptr, make_file("x")), nullptr);  // freed
}

}  // namespace
