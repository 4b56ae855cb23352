// Byte counts past 4 GiB where the router's 32-bit long and size_t would cut them:
// the resume state file, a resumed output file of that size, chunk sizes and
// Content-Length. Runs on the host and under qemu for the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "download/http.h"
#include "download/segdl.h"
#include "support/temp_dir.h"

namespace {

constexpr int64_t kGiB = 1024LL * 1024 * 1024;

void prepare(segdl_job_t* job, const std::string& path, int64_t size) {
    snprintf(job->filename, sizeof job->filename, "%s", path.c_str());
    job->conn.resize(1);
    job->conn[0].supported = 1;
    job->size = size;
}

TEST(LargeOffsets, StateFileBeyondFourGiBRoundTrips) {
    TempDir dir;
    const std::string out = dir.sub("movie.mkv.bcache");
    const int64_t done = 5 * kGiB + 7;

    segdl_job_t saver;
    prepare(&saver, out, 6 * kGiB);
    saver.outfd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(saver.outfd, 0);
    // A sparse output of the claimed length: needs 64-bit file offsets.
    ASSERT_EQ(ftruncate(saver.outfd, done), 0) << strerror(errno);
    saver.bytes_done = done;
    saver.conn[0].currentbyte = done;
    segdl_save_state(&saver);
    close(saver.outfd);

    // Layout: connection count (int32), bytes done, next byte (int64), little-endian
    // (5 GiB + 7 = 0x140000007).
    unsigned char raw[32] = {};
    int fd = open((out + ".st").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read(fd, raw, sizeof raw), 20);
    close(fd);
    const unsigned char want[20] = {1, 0, 0, 0, 7, 0, 0, 0x40, 1, 0, 0, 0, 7, 0, 0, 0x40, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(raw, want, sizeof want), 0);

    segdl_job_t resumer;
    prepare(&resumer, out, 6 * kGiB);
    ASSERT_EQ(segdl_open(&resumer), 1);
    EXPECT_EQ(resumer.bytes_done, done);
    EXPECT_EQ(resumer.conn[0].currentbyte, done);
    EXPECT_EQ(resumer.conn[0].lastbyte, 6 * kGiB - 1);
    struct stat sb{};
    ASSERT_EQ(fstat(resumer.outfd, &sb), 0);
    EXPECT_EQ(static_cast<int64_t>(sb.st_size), done);
    close(resumer.outfd);
}

TEST(LargeOffsets, ChunkLargerThanFourGiBIsNotTakenForTheLast) {
    segdl_job_t job;
    const std::string wire = "100000005\r\nabcdef";
    job.buffer.assign(wire.begin(), wire.end());
    job.fill = 0;
    EXPECT_EQ(segdl_chunk_decode(&job, wire.size()), 6);
    EXPECT_EQ(job.last_chunk, 0);
    EXPECT_EQ(job.chunk_remain, 4 * kGiB + 5 - 6);
    EXPECT_EQ(std::string(job.buffer.data(), 6), "abcdef");
}

TEST(LargeOffsets, ContentLengthBeyondFourGiB) {
    http_conn_t http;
    snprintf(http.headers, sizeof http.headers, "HTTP/1.1 200 OK\nContent-Length: 6442450951\n");
    EXPECT_EQ(http_size(&http), 6 * kGiB + 7);
}

}  // namespace
