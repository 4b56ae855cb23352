// Region allocator for cloud exchanges and push-channel connections: a chain of
// equal-sized blocks served by bumping a pointer plus a list of large pieces, all
// released at once by mem_destroy_pool. Nothing is freed piece by piece.
// A pool belongs to one thread at a time; the _safe operations take the pool's lock
// only for a pool created thread-safe.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct mem_pool;

struct mem_pool_large {
    mem_pool_large* next;
    void* alloc;  // nullptr once released
};

// The four fields that begin every block of a pool.
struct mem_pool_data {
    unsigned char* last;  // first free byte
    unsigned char* end;   // end of the block
    mem_pool* next;       // next block, nullptr for the last
    unsigned failed;      // how often a small request passed this block over
};

// The pool record, which is also the header of the pool's first block. It is
// aligned to 16 so the first block's free space starts aligned.
struct alignas(16) mem_pool {
    mem_pool_data d;
    size_t max;             // largest request served from blocks
    mem_pool* current;      // block where the search for room starts
    mem_pool_large* large;  // separately allocated pieces
    void* cleanup;          // always empty: no handlers are registered in this system
    void* ctx;              // allocator context, handed to mem_alloc; always none
    pthread_mutex_t lock;   // initialised only when thread_safe
    int thread_safe;
};

// Every pool in the daemon uses this size.
constexpr size_t MEM_POOL_DEFAULT_SIZE = 1024;
constexpr size_t MEM_POOL_MAX_SMALL = 4095;

// A new pool of `size` bytes per block (at least sizeof(mem_pool) + 16), or nullptr.
mem_pool* mem_create_pool(size_t size, void* ctx, int thread_safe);
// Releases every block and large piece; accepts nullptr.
void mem_destroy_pool(mem_pool* pool);
// `size` bytes aligned to 16, not cleared; nullptr when the system allocator fails.
void* mem_palloc(mem_pool* pool, size_t size);
// As mem_palloc, cleared to zero.
void* mem_pcalloc(mem_pool* pool, size_t size);
void* mem_palloc_safe(mem_pool* pool, size_t size);
void* mem_pcalloc_safe(mem_pool* pool, size_t size);
// A copy of `text` with its zero byte; nullptr when text is missing or empty.
char* mem_pool_dup_str(mem_pool* pool, const char* text);
// A copy of `count` bytes followed by one zero byte (not counted), so a received
// response can be scanned as text; nullptr when bytes are missing or count is 0.
char* mem_pool_dup_mem(mem_pool* pool, const void* bytes, size_t count);
// Plain heap memory; the raw allocator behind large pieces. `ctx` is ignored.
void* mem_alloc(size_t size, void* ctx);

// Owns a pool for one scope: mem_pool_ptr pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
struct mem_pool_deleter {
    void operator()(mem_pool* p) const { mem_destroy_pool(p); }
};
