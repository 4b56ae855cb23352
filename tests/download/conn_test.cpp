// URL parsing, URL rebuilding, redaction, percent decoding and the chunk decoder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "download/conn.h"
#include "download/segdl.h"

namespace {

// ok is the expected return of conn_set. The other fields are compared only when ok is 1.
struct UrlCase {
    const char* url;
    int ok;
    int proto;
    const char* host;
    int port;
    const char* dir;
    const char* file;
    const char* user;
    const char* pass;
};

TEST(ConnSet, ParsesUrls) {
    // The query stays in file even when it contains slashes, and the password keeps any colon
    // after the first. Spaces are percent-encoded, https is parsed as http on port 80, FTP without
    // a user gets the anonymous login, and a URL without a scheme is treated as FTP. A port of 0
    // or above 65535 is refused, as is any control character, including CR LF, DEL and tab.
    const UrlCase cases[] = {
        {"http://h/a/b.mp4?x=1", 1, PROTO_HTTP, "h", 80, "/a/", "b.mp4?x=1", "", ""},
        {"http://h/a/b?p=/x/y", 1, PROTO_HTTP, "h", 80, "/a/", "b?p=/x/y", "", ""},
        {"http://h:8080", 1, PROTO_HTTP, "h", 8080, "/", "", "", ""},
        {"http://u:p:q@h:81/f", 1, PROTO_HTTP, "h", 81, "/", "f", "u", "p:q"},
        {"http://h/dir with space/f g", 1, PROTO_HTTP, "h", 80, "/dir%20with%20space/", "f%20g", "", ""},
        {"https://h/f", 1, PROTO_HTTP, "h", 80, "/", "f", "", ""},
        {"ftp://h/pub/f.iso", 1, PROTO_FTP, "h", 21, "/pub/", "f.iso", "anonymous", "tarsa@"},
        {"ftp://me@h/f", 1, PROTO_FTP, "h", 21, "/", "f", "me", ""},
        {"h/pub/f", 1, PROTO_FTP, "h", 21, "/pub/", "f", "anonymous", "tarsa@"},
        {"http://[::1]:8000/f", 1, PROTO_HTTP, "::1", 8000, "/", "f", "", ""},
        {"gopher://h/f", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
        {"http://h:0/f", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
        {"http://h:99999/f", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
        {"http://h/f\r\nX-Evil: 1", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
        {"http://h/f\x01", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
        {"http://h/f\x7f", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
        {"http://h\t/f", 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto conn = std::make_unique<connection_t>();
        ASSERT_EQ(conn_set(conn.get(), c.url), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(conn->proto, c.proto);
        EXPECT_STREQ(conn->host, c.host);
        EXPECT_EQ(conn->port, c.port);
        EXPECT_STREQ(conn->dir, c.dir);
        EXPECT_STREQ(conn->file, c.file);
        EXPECT_STREQ(conn->user, c.user);
        EXPECT_STREQ(conn->pass, c.pass);
    }
}

TEST(ConnSet, OverlongPartsAreRefusedNotOverrun) {
    const std::string long_host = "http://" + std::string(3000, 'h') + "/f";
    const std::string long_path = "http://h/" + std::string(5000, 'p');
    const std::string long_cred = "http://" + std::string(1500, 'u') + ":" + std::string(1500, 'p') + "@h/f";
    const std::string spaces = "http://h/" + std::string(900, ' ');
    for (const auto& u : {long_host, long_path, long_cred, spaces}) {
        auto conn = std::make_unique<connection_t>();
        // The return value is not checked, since these may be refused. The check is that dir stays
        // terminated inside its array.
        conn_set(conn.get(), u.c_str());  // must not crash or overrun (sanitizers watch)
        EXPECT_LT(strlen(conn->dir), sizeof conn->dir);
    }
}

TEST(ConnUrl, RebuildsWithoutAnonymousUser) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/a/b.mp4?x=1", "http://h:80/a/b.mp4?x=1"},
        {"ftp://h/pub/f", "ftp://h:21/pub/f"},
        {"ftp://u:p@h:2121/f", "ftp://u:p@h:2121/f"},
    };
    for (const auto& [in, out] : cases) {
        auto conn = std::make_unique<connection_t>();
        ASSERT_EQ(conn_set(conn.get(), in), 1);
        // The rebuilt URL always names the port. Anonymous FTP credentials are left out, but
        // explicit ones are kept.
        EXPECT_STREQ(conn_url(conn.get()), out);
    }
}

TEST(UrlRedact, HidesCredentials) {
    // Only the user information before the host is masked; an @ in the path is left alone.
    EXPECT_EQ(url_redact("http://user:secret@h/f"), "http://***@h/f");
    EXPECT_EQ(url_redact("ftp://user@h/a@b"), "ftp://***@h/a@b");
    EXPECT_EQ(url_redact("http://h/a@b"), "http://h/a@b");
}

TEST(HttpDecode, DecodesOnlyValidEscapes) {
    const std::pair<const char*, const char*> cases[] = {
        {"a%20b", "a b"}, {"%41%4a", "AJ"}, {"100%", "100%"}, {"%zz", "%zz"}, {"a+b", "a+b"}, {"%2", "%2"},
    };
    for (const auto& [in, out] : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", in);
        http_decode(buf);
        EXPECT_STREQ(buf, out) << in;
    }
}

// Feeds `wire` to the chunk decoder in pieces of `step` bytes; returns the data.
std::string decode_in_pieces(const std::string& wire, size_t step, bool* failed, bool* last) {
    // The buffer is larger than the whole wire, so any piece fits. Each call resets fill and
    // copies the piece to the start. The decoder returns the number of data bytes left at the
    // start of the buffer, or a negative value on error. The job keeps the parse state between
    // calls.
    segdl_job_t job;
    job.buffer.resize(wire.size() + 16);
    std::string out;
    *failed = false;
    for (size_t pos = 0; pos < wire.size(); pos += step) {
        size_t n = std::min(step, wire.size() - pos);
        job.fill = 0;
        memcpy(job.buffer.data(), wire.data() + pos, n);
        long d = segdl_chunk_decode(&job, n);
        if (d < 0) {
            *failed = true;
            break;
        }
        out.append(job.buffer.data(), static_cast<size_t>(d));
    }
    *last = job.last_chunk != 0;
    return out;
}

TEST(ChunkDecode, HeadersSplitAcrossReadsAndExtensions) {
    std::string data;
    std::string wire;
    // Forty chunks of i*37 % 1500 + 1 bytes, for example 38 bytes for i = 1. Header styles rotate:
    // every fourth chunk has an extension, odd chunks use upper-case hex, and the rest use
    // lower-case hex with a trailing space.
    for (int i = 1; i <= 40; ++i) {
        std::string piece(static_cast<size_t>(i * 37 % 1500 + 1), static_cast<char>('a' + i % 26));
        char hdr[64];
        snprintf(hdr, sizeof hdr, i % 4 == 0 ? "%zx;name=\"v\"\r\n" : (i % 2 ? "%zX\r\n" : "%zx \r\n"), piece.size());
        wire += hdr + piece + "\r\n";
        data += piece;
    }
    // The terminating chunk followed by a trailer header and the blank line.
    wire += "0\r\nTrailer: x\r\n\r\n";
    // A step of 1 splits every header across calls, while 100000 feeds the whole wire in one call.
    for (size_t step : {1, 2, 3, 7, 1024, 100000}) {
        bool failed, last;
        EXPECT_EQ(decode_in_pieces(wire, step, &failed, &last), data) << step;
        EXPECT_FALSE(failed);
        EXPECT_TRUE(last);
    }
}

TEST(ChunkDecode, MalformedHeadersFail) {
    // The cases are a non-hex size, chunk data not followed by CR LF, a size line of 2001 digits,
    // and an 18-digit hex size; the last two exceed 64 bits.
    for (const std::string& wire :
         {std::string("zz\r\nabc\r\n"), std::string("3\r\nabcX0\r\n"), "1" + std::string(2000, '0') + "\r\n",
          std::string("ffffffffffffffffff\r\n")}) {
        bool failed, last;
        decode_in_pieces(wire, 5, &failed, &last);
        EXPECT_TRUE(failed) << wire.substr(0, 20);
    }
}

}  // namespace
