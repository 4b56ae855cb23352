// Feeds arbitrary bytes to the response parser (with and without chunk decoding) and to
// the chunk helpers; any crash, overrun or leak is a fault.
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<mem_pool, mem_pool_deleter> pool(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0));
    if (!pool || size == 0) return 0;
    for (int decode = 0; decode < 2; ++decode) {
        char* copy = mem_pool_dup_mem(pool.get(), data, size);
        int status = 0;
        char* version = nullptr;
        char* body = nullptr;
        size_t body_len = 0;
        http_header_elem* headers = nullptr;
        parse_http_response(pool.get(), copy, size, &status, &version, &headers, &body, &body_len, decode);
        for (http_header_elem* h = headers; h != nullptr; h = h->next) {
            if (std::strlen(h->name) > 63 || std::strlen(h->value) > 1023) __builtin_trap();
        }
        if (body != nullptr && (body < copy || body + body_len > copy + size)) __builtin_trap();
    }
    // The same bytes as a bare chunked body.
    char* body = mem_pool_dup_mem(pool.get(), data, size);
    check_chunk_page_end(body, size);
    if (get_chunk_page(body, size) > size) __builtin_trap();
    const char* chunk = nullptr;
    get_chunk_size(reinterpret_cast<const char*>(data), size, &chunk);
    return 0;
}
