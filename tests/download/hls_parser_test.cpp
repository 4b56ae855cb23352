// Playlist text: classification, parsing into the playlist record, URL resolution,
// attribute lists and the local playlist.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/vn_util.h"
#include "download/hls_parser.h"
#include "support/temp_dir.h"

namespace {

// Returns the file's bytes unchanged; a file that cannot be opened yields an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates or creates the file but makes no folders, so callers pass paths inside an existing
// TempDir.
void write_all(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Feeds the string to the stream parser through a read-only in-memory FILE, so parsing is tested
// without temporary files; the const_cast is harmless because the stream is opened with "r".
int parse_text(hls_playlist_t* pl, const char* base, const std::string& text) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    int rc = parse_playlist_stream(pl, base, f);
    fclose(f);
    return rc;
}

// The buffer is prefilled with 'Z' so a result that is not terminated inside `size` bytes would
// show trailing Z's; c_str() then cuts the copy at the first NUL.
std::string resolve(const char* base, const char* rel, int size = 1024) {
    std::string buf(static_cast<size_t>(size), 'Z');
    ff_make_absolute_url(buf.data(), size, base, rel);
    return buf.c_str();
}

// Covers query strings on the base being dropped, "../" climbing that stops at the host root,
// absolute paths keeping scheme and port, scheme-relative and full URLs replacing the host, and
// empty, null or relative bases.
TEST(HlsUrl, ResolvesReferencesAgainstBase) {
    struct Case {
        const char* base;
        const char* rel;
        const char* want;
    } cases[] = {
        {"http://h:1/hls/index.m3u8?token=x", "seg0.ts", "http://h:1/hls/seg0.ts"},
        {"http://h/hls/index.m3u8?token=x", "seg0.ts?k=v", "http://h/hls/seg0.ts?k=v"},
        {"http://h/hls/index.m3u8?token=x", "?other=1", "http://h/hls/index.m3u8?other=1"},
        {"http://h/a/b/c/index.m3u8", "../x.ts", "http://h/a/b/x.ts"},
        {"http://h/a/b/c/index.m3u8", "../../x.ts", "http://h/a/x.ts"},
        // Never above the host's root, never into the host name.
        {"http://h/a/index.m3u8", "../../../evil.com/x.ts", "http://h/evil.com/x.ts"},
        {"http://h", "seg.ts", "http://h/seg.ts"},
        {"http://h/a/../b/i.m3u8", "../../x.ts", "http://h/a/../../x.ts"},
        {"http://h:8/a/index.m3u8?q=/z", "/abs/x.ts", "http://h:8/abs/x.ts"},
        {"https://h/a/index.m3u8", "//cdn.example/x.ts", "https://cdn.example/x.ts"},
        {"http://h/a/index.m3u8", "ftp://o/x.ts", "ftp://o/x.ts"},
        {"", "seg.ts", "seg.ts"},
        {nullptr, "seg.ts", "seg.ts"},
        {"dir/list.m3u8", "/abs.ts", "/abs.ts"},
        {"dir/sub/list.m3u8", "../x.ts", "dir/x.ts"},
        {"list.m3u8", "x.ts", "x.ts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.base, c.rel), c.want) << (c.base ? c.base : "(null)") << " + " << c.rel;
    }
    // Cut to the buffer, always terminated.
    EXPECT_EQ(resolve("http://h/dir/index.m3u8", "segment.ts", 16), "http://h/dir/se");
    EXPECT_EQ(resolve("http://h/dir/index.m3u8", "/segment.ts", 8), "http://");
}

// Field widths make truncation visible: `bw` holds at most 19 characters and `name` at most 5,
// each plus the terminator.
struct Attr {
    char bw[20];
    char name[6];
};

// The key arrives with its '=' and is not NUL-terminated, so it is copied using `key_len`; for any
// other key `dest` is left untouched, and the table shows such attributes leave both fields empty.
void attr_cb(void* ctx, const char* key, int key_len, char** dest, int* dest_len) {
    auto* a = static_cast<Attr*>(ctx);
    std::string k(key, static_cast<size_t>(key_len));
    if (k == "BANDWIDTH=") {
        *dest = a->bw;
        *dest_len = sizeof(a->bw);
    } else if (k == "NAME=") {
        *dest = a->name;
        *dest_len = sizeof(a->name);
    }
}

// Cases: a comma inside quotes does not end a value, \" unescapes to a quote, long values are cut
// to the field size, a key without '=' stops everything after it, and an unterminated quoted value
// keeps what fits.
TEST(HlsAttributes, ParsesQuotedAndPlainValues) {
    struct Case {
        const char* text;
        const char* bw;
        const char* name;
    } cases[] = {
        {"BANDWIDTH=800000,RESOLUTION=320x240", "800000", ""},
        {"CODECS=\"a,b\", BANDWIDTH=5,NAME=\"x\\\"y\"", "5", "x\"y"},
        {"NAME=\"longer than fits\",BANDWIDTH=1", "1", "longe"},
        {"BANDWIDTH=123456789012345678901234", "1234567890123456789", ""},
        {"NOEQUALS,BANDWIDTH=7", "", ""},
        {"NAME=\"unterminated\\", "", "unter"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Zero-initialised so a field the parser never writes compares equal to "".
        Attr a{};
        ff_parse_key_value(c.text, attr_cb, &a);
        EXPECT_STREQ(a.bw, c.bw) << c.text;
        EXPECT_STREQ(a.name, c.name) << c.text;
    }
}

// The buffer is 16 bytes: "abc" loses its trailing space, tab and CRLF; the 40-character line
// returns 15 and the remainder is discarded rather than read as the next line; a final line
// without a newline still comes back whole.
TEST(HlsLine, ChompsAndCutsLongLines) {
    std::string text = "abc \t\r\n" + std::string(40, 'x') + "\nlast";
    FILE* f = fmemopen(text.data(), text.size(), "r");
    char buf[16];
    EXPECT_EQ(read_chomp_line(f, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(read_chomp_line(f, buf, sizeof(buf)), 15);  // the rest of the line is dropped
    EXPECT_EQ(read_chomp_line(f, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "last");
    fclose(f);
    // A null stream gives -1 without touching the buffer.
    EXPECT_EQ(read_chomp_line(nullptr, buf, sizeof(buf)), -1);
}

// Expected results: 1 when the file starts with "#EXTM3U", whatever follows; 2 for any other
// readable file, including short, empty and binary files and a playlist over 1 MiB; -1 for a
// missing path, a folder or null.
TEST(HlsClassify, TellsPlaylistsFromPlainFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        int want;
    } cases[] = {
        {"media.m3u8", "#EXTM3U\n#EXTINF:1,\na.ts\n", 1},
        {"crlf.m3u8", "#EXTM3U\r\n", 1},
        {"suffix.m3u8", "#EXTM3U-anything", 1},
        {"short.txt", "#EXTM3", 2},
        {"empty.bin", "", 2},
        {"video.ts", std::string("\x47\x40\x00\x10", 4), 2},
        {"big.m3u8", "#EXTM3U\n" + std::string(1048576, '#'), 2},
    };
    for (const auto& c : cases) {
        write_all(dir.sub(c.name), c.content);
        EXPECT_EQ(is_hls(dir.sub(c.name).c_str()), c.want) << c.name;
    }
    EXPECT_EQ(is_hls(dir.sub("missing").c_str()), -1);
    EXPECT_EQ(is_hls(dir.path().c_str()), -1);
    EXPECT_EQ(is_hls(nullptr), -1);
}

// Trace of the expected values: durations are cut to whole seconds with a floor of 1 (0.4→1,
// 9.9→9, 2→2, -5→1), giving a total of 13. A discontinuity marks the segment after it, and a URI
// with no #EXTINF before it adds no segment.
TEST(HlsParse, MediaPlaylistFillsSegments) {
    hls_playlist_t pl;
    const std::string text =
        "#EXTM3U\n"
        "#EXT-X-TARGETDURATION:10\n"
        "#EXT-X-MEDIA-SEQUENCE:7\n"
        "#EXT-X-DISCONTINUITY\n"
        "#EXTINF:0.4,\n"
        "s0.ts\n"
        "\n"
        "# a comment\n"
        "#EXTINF:9.9,title\n"
        "../up/s1.ts?k=1\n"
        "#EXT-X-DISCONTINUITY\n"
        "#EXTINF:2\n"
        "/abs/s2.ts\n"
        "#EXTINF:-5\n"
        "//other.host/s3.ts\n"
        "orphan-uri-without-extinf.ts\n"
        "#EXT-X-ENDLIST\n";
    // The query on the base playlist is not carried over to the segment URLs.
    ASSERT_EQ(parse_text(&pl, "http://h/hls/index.m3u8?token=x", text), 0);
    ASSERT_EQ(pl.segments.size(), 4u);
    struct Want {
        int disc, dur;
        const char* url;
    } want[] = {
        {1, 1, "http://h/hls/s0.ts"},
        {0, 9, "http://h/up/s1.ts?k=1"},
        {1, 2, "http://h/abs/s2.ts"},
        {0, 1, "http://other.host/s3.ts"},
    };
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(pl.segments[i]->discontinuity, want[i].disc) << i;
        EXPECT_EQ(pl.segments[i]->duration, want[i].dur) << i;
        EXPECT_STREQ(pl.segments[i]->url, want[i].url) << i;
    }
    EXPECT_EQ(pl.total_duration, 13);
    EXPECT_EQ(pl.target_duration, 10);
    EXPECT_EQ(pl.media_sequence, 7);
    EXPECT_EQ(pl.endlist_seen, 1);
    EXPECT_EQ(pl.variant_count, 0);

    // A second parse adds to what is there.
    ASSERT_EQ(parse_text(&pl, "http://h/x.m3u8", "#EXTM3U\n#EXTINF:3,\nmore.ts\n"), 0);
    ASSERT_EQ(pl.segments.size(), 5u);
    EXPECT_EQ(pl.segments[4]->discontinuity, 0);
    EXPECT_EQ(pl.total_duration, 16);

    // Clearing the record resets the segment list and the counters checked here.
    uninit_variant(&pl);
    EXPECT_TRUE(pl.segments.empty());
    EXPECT_EQ(pl.total_duration, 0);
    EXPECT_EQ(pl.media_sequence, 0);
}

// Expected results: the variant with the largest BANDWIDTH wins and a later entry wins a tie (mid
// and high are both 1500000, so high is chosen); a missing BANDWIDTH counts as 0; an overflowing
// value clamps to INT_MAX; a master playlist adds no segments.
TEST(HlsParse, MasterPicksHighestBandwidthLastOnTies) {
    struct Case {
        std::string text;
        int count;
        int best;
        const char* url;
    } cases[] = {
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1500000\nmid.m3u8\n"
         "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=1500000,CODECS=\"a,b\"\nhigh.m3u8\n",
         3, 1500000, "http://h/v/high.m3u8"},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=3000000\nbig/i.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=200\nsmall/i.m3u8\n",
         2, 3000000, "http://h/v/big/i.m3u8"},
        {"#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x1\nnobw.m3u8\n", 1, 0, "http://h/v/nobw.m3u8"},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=99999999999999999999\n../huge.m3u8\n", 1, 2147483647,
         "http://h/huge.m3u8"},
    };
    for (const auto& c : cases) {
        hls_playlist_t pl;
        ASSERT_EQ(parse_text(&pl, "http://h/v/master.m3u8", c.text), 0) << c.text;
        EXPECT_EQ(pl.variant_count, c.count) << c.text;
        EXPECT_EQ(pl.best_bandwidth, c.best) << c.text;
        EXPECT_STREQ(pl.sub_var_url, c.url) << c.text;
        EXPECT_TRUE(pl.segments.empty());
    }
}

TEST(HlsParse, RejectsWhatIsNotAPlaylist) {
    TempDir dir;
    hls_playlist_t pl;
    // The text must start exactly with "#EXTM3U" followed by end of line; a longer tag, a leading
    // blank or any earlier line makes the parse fail with -1.
    const char* bad[] = {"", "#EXTM3U8\n", " #EXTM3U\n", "<html>\n#EXTM3U\n"};
    for (const char* text : bad) EXPECT_EQ(parse_text(&pl, "http://h/i.m3u8", text), -1) << text;
    EXPECT_EQ(parse_text(&pl, "http://h/i.m3u8", "#EXTM3U \r\n"), 0);  // trailing blanks go

    write_all(dir.sub("ok.m3u8"), "#EXTM3U\n#EXTINF:1,\na.ts\n");
    write_all(dir.sub("empty.m3u8"), "");
    write_all(dir.sub("big.m3u8"), "#EXTM3U\n" + std::string(1048576, '#'));
    EXPECT_EQ(parse_playlist(&pl, "http://h/i.m3u8", dir.sub("ok.m3u8").c_str()), 0);
    // File parsing also fails with an empty or null base, a null or missing path, an empty file,
    // or a file over 1 MiB.
    EXPECT_EQ(parse_playlist(&pl, "", dir.sub("ok.m3u8").c_str()), -1);
    EXPECT_EQ(parse_playlist(&pl, nullptr, dir.sub("ok.m3u8").c_str()), -1);
    EXPECT_EQ(parse_playlist(&pl, "http://h/i.m3u8", nullptr), -1);
    EXPECT_EQ(parse_playlist(&pl, "http://h/i.m3u8", dir.sub("empty.m3u8").c_str()), -1);
    EXPECT_EQ(parse_playlist(&pl, "http://h/i.m3u8", dir.sub("missing").c_str()), -1);
    EXPECT_EQ(parse_playlist(&pl, "http://h/i.m3u8", dir.sub("big.m3u8").c_str()), -1);
    // The same record is reused throughout: only ok.m3u8 contributes a segment, so none of the
    // failed calls appended anything.
    EXPECT_EQ(pl.segments.size(), 1u);
}

// Per the expected text, each of the first `next_segment` segments is written as "./" +
// segment_dir_rel + "/b_<i>.ts" with a whole-second #EXTINF. Only a flag on a segment after the
// first becomes a #EXT-X-DISCONTINUITY tag, and a media sequence of 0 is left out.
TEST(HlsDump, WritesSegmentsDownloadedSoFar) {
    TempDir dir;
    hls_playlist_t pl;
    ASSERT_EQ(parse_text(&pl, "http://h/i.m3u8",
                         "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-DISCONTINUITY\n#EXTINF:3.5,\na.ts\n"
                         "#EXTINF:4,\nb.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nc.ts\n"),
              0);
    vn_copy(pl.final_path, dir.sub("out.m3u8").c_str());
    vn_copy(pl.segment_dir_rel, ".TarsaDownloadCache/0123456789abcdef0123456789abcdef");

    // Listing all three segments is what adds #EXT-X-ENDLIST.
    pl.next_segment = 3;
    ASSERT_EQ(dump_to_m3u8(&pl), 0);
    EXPECT_EQ(read_all(pl.final_path),
              "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
              "#EXTINF:3\n./.TarsaDownloadCache/0123456789abcdef0123456789abcdef/b_0.ts\n"
              "#EXTINF:4\n./.TarsaDownloadCache/0123456789abcdef0123456789abcdef/b_1.ts\n"
              "#EXT-X-DISCONTINUITY\n"
              "#EXTINF:2\n./.TarsaDownloadCache/0123456789abcdef0123456789abcdef/b_2.ts\n"
              "#EXT-X-ENDLIST\n");

    // Partly downloaded: no end marker; a relative directory ending in "/" adds none.
    pl.next_segment = 1;
    // -1 is written as an unsigned 32-bit value, 4294967295, and any non-zero sequence adds the
    // tag.
    pl.media_sequence = -1;
    // A trailing "/" on the folder avoids a doubled separator, giving "./d/b_0.ts".
    vn_copy(pl.segment_dir_rel, "d/");
    ASSERT_EQ(dump_to_m3u8(&pl), 0);
    EXPECT_EQ(read_all(pl.final_path),
              "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:4294967295\n#EXTINF:3\n./d/b_0.ts\n");

    // Nothing listed: only the header and the end marker.
    hls_playlist_t empty;
    vn_copy(empty.final_path, dir.sub("empty.m3u8").c_str());
    ASSERT_EQ(dump_to_m3u8(&empty), 0);
    EXPECT_EQ(read_all(empty.final_path), "#EXTM3U\n#EXT-X-ENDLIST\n");

    vn_copy(pl.final_path, dir.sub("no/such/dir/out.m3u8").c_str());
    // An output path whose folder does not exist gives -1 and no file.
    EXPECT_EQ(dump_to_m3u8(&pl), -1);
}

}  // namespace
