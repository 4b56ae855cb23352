/*
 * Tests the pool allocator through its internals: a chain of blocks linked by d.next, each handing
 * out memory by moving d.last toward d.end, plus a list of large pieces for requests over max. The
 * helpers count blocks and large pieces and tell whether an address lies inside a block, which
 * lets each test show where a request was served from.
 */
#include "net/mem_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using pool_ptr = std::unique_ptr<mem_pool, mem_pool_deleter>;

pool_ptr new_pool() { return pool_ptr(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0)); }

int block_count(const mem_pool* p) {
    int n = 0;
    for (; p != nullptr; p = p->d.next) ++n;
    return n;
}

int large_count(const mem_pool* p) {
    int n = 0;
    for (auto* l = p->large; l != nullptr; l = l->next) ++n;
    return n;
}

bool in_block(const mem_pool* block, const void* m) {
    auto* b = reinterpret_cast<const unsigned char*>(block);
    auto* c = static_cast<const unsigned char*>(m);
    return c >= b && c < block->d.end;
}

TEST(MemPool, SmallLimitDecidesBlockOrLargeList) {
    auto pool = new_pool();
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->max, MEM_POOL_DEFAULT_SIZE - sizeof(mem_pool));
    unsigned char* before = pool->d.last;
    // One byte over max goes to the large list instead of the block.
    void* big = mem_palloc(pool.get(), pool->max + 1);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(large_count(pool.get()), 1);
    // Only the list entry itself comes from the block.
    EXPECT_LE(static_cast<size_t>(pool->d.last - before), 32u);

    auto fresh = new_pool();
    // Exactly max still fits in the first block of a fresh pool.
    void* exact = mem_palloc(fresh.get(), fresh->max);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(large_count(fresh.get()), 0);
    EXPECT_EQ(block_count(fresh.get()), 1);
    EXPECT_TRUE(in_block(fresh.get(), exact));
}

TEST(MemPool, AlignmentAndSpacing) {
    auto pool = new_pool();
    auto* a = static_cast<unsigned char*>(mem_palloc(pool.get(), 10));
    auto* b = static_cast<unsigned char*>(mem_palloc(pool.get(), 10));
    // Allocations are rounded to 16-byte alignment, so two 10-byte requests lie 16 apart.
    EXPECT_EQ(b - a, 16);
    for (size_t size : {1u, 3u, 17u, 100u, 2000u}) {
        void* p = mem_palloc(pool.get(), size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
    }
}

TEST(MemPool, NewBlockWhenFullAndFirstKeepsServing) {
    auto pool = new_pool();
    size_t room = static_cast<size_t>(pool->d.end - pool->d.last);
    // Leaves 40 bytes free, too few for the 100 requested next, which forces a second block; that
    // request is placed within 48 bytes of the new block's start, just past its header.
    ASSERT_NE(mem_palloc(pool.get(), room - 40), nullptr);
    void* second = mem_palloc(pool.get(), 100);
    ASSERT_EQ(block_count(pool.get()), 2);
    mem_pool* block2 = pool->d.next;
    EXPECT_TRUE(in_block(block2, second));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 16, 0u);
    EXPECT_LT(static_cast<unsigned char*>(second) - reinterpret_cast<unsigned char*>(block2), 48);
    void* small = mem_palloc(pool.get(), 16);
    EXPECT_TRUE(in_block(pool.get(), small)) << "first block should still serve requests that fit";
}

TEST(MemPool, BlockPassedOverSixTimesStopsBeingSearched) {
    auto pool = new_pool();
    size_t big = pool->max;  // each of these fills most of a block
    // Eight near-full requests each need a fresh block; each pass over the first block counts in
    // d.failed, and once that reaches six the pool's current moves past it.
    for (int i = 0; i < 8; ++i) ASSERT_NE(mem_palloc(pool.get(), big), nullptr);
    EXPECT_NE(pool->current, pool.get());
    EXPECT_GE(pool->d.failed, 6u);
}

TEST(MemPool, Copies) {
    auto pool = new_pool();
    // Empty and null strings copy to null, as does a zero length; copied memory gets a terminator
    // right after the copied bytes.
    EXPECT_EQ(mem_pool_dup_str(pool.get(), ""), nullptr);
    EXPECT_EQ(mem_pool_dup_str(pool.get(), nullptr), nullptr);
    EXPECT_STREQ(mem_pool_dup_str(pool.get(), "hello"), "hello");
    char* m = mem_pool_dup_mem(pool.get(), "abcdefgh", 5);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::memcmp(m, "abcde", 5), 0);
    EXPECT_EQ(m[5], '\0');
    EXPECT_EQ(mem_pool_dup_mem(pool.get(), "x", 0), nullptr);
    auto* z = static_cast<unsigned char*>(mem_pcalloc(pool.get(), 3000));
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(z[i], 0);
}

TEST(MemPool, DestroyReleasesBlocksAndLargePieces) {
    // Run under AddressSanitizer: any block or piece left behind is reported as a leak.
    mem_pool* pool = mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 1);
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(mem_palloc_safe(pool, 700), nullptr);
        ASSERT_NE(mem_pcalloc_safe(pool, 5000 + i), nullptr);
    }
    // Each 700-byte request is small, so blocks fill and more are chained; each request of 5000
    // bytes or more lands in the large list, all 20 of them.
    EXPECT_GT(block_count(pool), 5);
    EXPECT_EQ(large_count(pool), 20);
    mem_destroy_pool(pool);
    // Destroying a null pool must be accepted.
    mem_destroy_pool(nullptr);
}

}  // namespace
