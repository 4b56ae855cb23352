// Feeds arbitrary bytes to the playlist parser as a playlist file, then writes the
// local playlist for whatever was parsed. The first byte picks one of a few base URLs
// so that URL resolution is exercised with and without a path and a query.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "download/hls_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kBases[] = {
        "http://127.0.0.1:8080/hls/index.m3u8?token=x",
        "http://h",
        "ftp://user@host/a/b/c/",
        "relative/path.m3u8",
    };
    if (size == 0) return 0;
    const char* base = kBases[data[0] % 4];
    data++;
    size--;

    static hls_playlist_t pl;
    uninit_variant(&pl);
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!stream) return 0;
    parse_playlist_stream(&pl, base, stream);
    fclose(stream);

    // Every resolved URL is terminated inside its field.
    if (strnlen(pl.sub_var_url, sizeof(pl.sub_var_url)) == sizeof(pl.sub_var_url)) __builtin_trap();
    for (const auto& seg : pl.segments) {
        if (strnlen(seg->url, sizeof(seg->url)) == sizeof(seg->url)) __builtin_trap();
        if (seg->duration < 1) __builtin_trap();
    }

    // Attribute lists and URL resolution on the raw text too.
    std::string text(reinterpret_cast<const char*>(data), size);
    char url[64];
    ff_make_absolute_url(url, sizeof(url), base, text.c_str());
    ff_make_absolute_url(url, sizeof(url), text.c_str(), "../../x.ts");
    struct Ctx {
        char value[8];
    } ctx{};
    ff_parse_key_value(
        text.c_str(),
        [](void* c, const char*, int, char** dest, int* dest_len) {
            *dest = static_cast<Ctx*>(c)->value;
            *dest_len = sizeof(static_cast<Ctx*>(c)->value);
        },
        &ctx);
    if (strnlen(ctx.value, sizeof(ctx.value)) == sizeof(ctx.value)) __builtin_trap();
    return 0;
}
