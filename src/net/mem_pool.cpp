/*
 * Serves allocations from a chain of equal-sized blocks whose first block begins with the pool
 * record itself. mem_palloc sends requests up to max to palloc_small, which bumps the last pointer
 * of the first block from current that has room, or else chains a new block through palloc_block.
 * Larger requests get their own heap piece, listed in entries that are themselves carved from the
 * blocks. mem_destroy_pool frees the pieces, then every block; the _safe calls wrap the same work
 * in the pool's lock.
 */
#include "net/mem_pool.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uintptr_t kAlign = 16;

// Rounds up to a multiple of 16 and leaves aligned pointers unchanged: 0x1009 becomes 0x1010,
// while 0x1010 stays.
unsigned char* align_up(unsigned char* p) {
    return reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + kAlign - 1) & ~(kAlign - 1));
}

// Blocks and large pieces both come from here and are later released with std::free; a failure
// gives nullptr rather than an error code.
void* alloc_block(size_t size) {
    void* p = nullptr;
    if (posix_memalign(&p, kAlign, size) != 0) return nullptr;
    return p;
}

// Every block has the first block's size, so the distance from the pool record to its end is the
// size used for each new block.
size_t block_size(const mem_pool* pool) {
    return static_cast<size_t>(pool->d.end - reinterpret_cast<const unsigned char*>(pool));
}

// Called only when no block from current had room: allocates one more block, serves the request
// from its start, and appends the block at the tail.
void* palloc_block(mem_pool* pool, size_t size) {
    size_t psize = block_size(pool);
    auto* raw = static_cast<unsigned char*>(alloc_block(psize));
    if (raw == nullptr) return nullptr;
    auto* block = reinterpret_cast<mem_pool*>(raw);
    block->d.end = raw + psize;
    block->d.next = nullptr;
    block->d.failed = 0;
    // Later blocks carry only the mem_pool_data header. Since sizeof(mem_pool) is a multiple of 16
    // and no smaller than that header, m is never past where the first block's space starts, so
    // any request up to max fits.
    unsigned char* m = align_up(raw + sizeof(mem_pool_data));
    block->d.last = m + size;

    // Blocks passed over by more than five requests that fell through stop being searched.
    mem_pool* candidate = nullptr;
    mem_pool* p = pool->current;
    for (; p->d.next != nullptr; p = p->d.next) {
        // Each block from current up to the old tail counts one more miss. The first block whose
        // count was already five or more, for example going from 5 to 6, makes its successor the
        // new current.
        if (p->d.failed++ >= 5 && candidate == nullptr) candidate = p->d.next;
    }
    p->d.next = block;
    if (candidate != nullptr) pool->current = candidate;
    return m;
}

void* palloc_small(mem_pool* pool, size_t size) {
    for (mem_pool* p = pool->current; p != nullptr; p = p->d.next) {
        // align_up can step past end when last lies near it, so m <= end is checked before the
        // subtraction, which would otherwise wrap.
        unsigned char* m = align_up(p->d.last);
        if (m <= p->d.end && static_cast<size_t>(p->d.end - m) >= size) {
            p->d.last = m + size;
            return m;
        }
    }
    return palloc_block(pool, size);
}

void* palloc_large(mem_pool* pool, size_t size) {
    void* p = mem_alloc(size, pool->ctx);
    if (p == nullptr) return nullptr;
    unsigned n = 0;
    // Only the first five entries are checked for one whose alloc is nullptr; otherwise a new
    // entry is pushed to the front.
    for (mem_pool_large* l = pool->large; l != nullptr && n < 5; l = l->next, ++n) {
        if (l->alloc == nullptr) {
            l->alloc = p;
            return p;
        }
    }
    auto* entry = static_cast<mem_pool_large*>(palloc_small(pool, sizeof(mem_pool_large)));
    // Without an entry mem_destroy_pool could never reach the piece, so it is released here.
    if (entry == nullptr) {
        std::free(p);
        return nullptr;
    }
    entry->alloc = p;
    entry->next = pool->large;
    pool->large = entry;
    return p;
}

// Takes the pool's lock only for a thread-safe pool.
struct pool_lock {
    // A pool created without thread_safe has an uninitialised mutex, so the guard holds nullptr
    // and never touches it.
    explicit pool_lock(mem_pool* p) : pool(p->thread_safe ? p : nullptr) {
        if (pool != nullptr) pthread_mutex_lock(&pool->lock);
    }
    ~pool_lock() {
        if (pool != nullptr) pthread_mutex_unlock(&pool->lock);
    }
    pool_lock(const pool_lock&) = delete;
    pool_lock& operator=(const pool_lock&) = delete;
    mem_pool* pool;
};

}  // namespace

// Aligned like every other mem_palloc result: malloc promises only 8 bytes on 32-bit targets.
void* mem_alloc(size_t size, void* /*ctx*/) { return alloc_block(size); }

mem_pool* mem_create_pool(size_t size, void* ctx, int thread_safe) {
    // The size must leave room for the record plus one aligned unit. max is the space after the
    // record, capped at MEM_POOL_MAX_SMALL.
    if (size < sizeof(mem_pool) + kAlign) return nullptr;
    auto* raw = static_cast<unsigned char*>(alloc_block(size));
    if (raw == nullptr) return nullptr;
    auto* pool = reinterpret_cast<mem_pool*>(raw);
    pool->d.last = raw + sizeof(mem_pool);
    pool->d.end = raw + size;
    pool->d.next = nullptr;
    pool->d.failed = 0;
    size_t room = size - sizeof(mem_pool);
    pool->max = room < MEM_POOL_MAX_SMALL ? room : MEM_POOL_MAX_SMALL;
    pool->current = pool;
    pool->large = nullptr;
    pool->cleanup = nullptr;
    pool->ctx = ctx;
    pool->thread_safe = thread_safe ? 1 : 0;
    if (pool->thread_safe) pthread_mutex_init(&pool->lock, nullptr);
    return pool;
}

// Large pieces go first because their list entries live in the blocks freed below. next is read
// before each block is freed.
void mem_destroy_pool(mem_pool* pool) {
    if (pool == nullptr) return;
    if (pool->thread_safe) pthread_mutex_destroy(&pool->lock);
    for (mem_pool_large* l = pool->large; l != nullptr; l = l->next) std::free(l->alloc);
    mem_pool* p = pool;
    while (p != nullptr) {
        mem_pool* next = p->d.next;
        std::free(p);
        p = next;
    }
}

void* mem_palloc(mem_pool* pool, size_t size) {
    return size <= pool->max ? palloc_small(pool, size) : palloc_large(pool, size);
}

void* mem_pcalloc(mem_pool* pool, size_t size) {
    void* p = mem_palloc(pool, size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

void* mem_palloc_safe(mem_pool* pool, size_t size) {
    pool_lock guard(pool);
    return mem_palloc(pool, size);
}

void* mem_pcalloc_safe(mem_pool* pool, size_t size) {
    pool_lock guard(pool);
    return mem_pcalloc(pool, size);
}

char* mem_pool_dup_str(mem_pool* pool, const char* text) {
    // An empty string gives nullptr, not an empty copy; n includes the terminating zero so it is
    // copied too.
    if (text == nullptr || text[0] == '\0') return nullptr;
    size_t n = std::strlen(text) + 1;
    auto* p = static_cast<char*>(mem_palloc(pool, n));
    if (p != nullptr) std::memcpy(p, text, n);
    return p;
}

char* mem_pool_dup_mem(mem_pool* pool, const void* bytes, size_t count) {
    // count == SIZE_MAX is refused because count + 1 would wrap to 0.
    if (bytes == nullptr || count == 0 || count == SIZE_MAX) return nullptr;
    auto* p = static_cast<char*>(mem_palloc(pool, count + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, bytes, count);
    p[count] = '\0';
    return p;
}
