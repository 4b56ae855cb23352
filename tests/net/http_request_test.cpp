/*
 * Tests building HTTP requests and form bodies from header lists, parsing responses, chunked
 * decoding, trimming and URL splitting. Header and parameter lists are linked lists in a memory
 * pool to which a new name is prepended, so a request or body built from them runs newest first.
 * Each test makes its own pool, and the strings the functions return live in that pool until it is
 * destroyed.
 */
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using pool_ptr = std::unique_ptr<mem_pool, mem_pool_deleter>;
pool_ptr new_pool() { return pool_ptr(mem_create_pool(MEM_POOL_DEFAULT_SIZE, nullptr, 0)); }

TEST(HttpRequest, HeadersGoOutInReverseOrderAndReplaceInPlace) {
    auto pool = new_pool();
    http_header_elem* h = nullptr;
    ASSERT_EQ(http_header_list_add_elem(pool.get(), &h, "A", "1"), 0);
    ASSERT_EQ(http_header_list_add_elem(pool.get(), &h, "Host", "x"), 0);
    ASSERT_EQ(http_header_list_add_elem(pool.get(), &h, "C", "3"), 0);
    // Names match case-insensitively: "host" replaces "Host" in place, taking the new spelling and
    // value but keeping its position, so the list reads C, host, A.
    ASSERT_EQ(http_header_list_add_elem(pool.get(), &h, "host", "y"), 0);
    // A null value is refused with -1.
    EXPECT_EQ(http_header_list_add_elem(pool.get(), &h, "D", nullptr), -1);
    char* req = nullptr;
    size_t len = 0;
    ASSERT_EQ(generate_http_request(pool.get(), "GET", "/p", h, nullptr, nullptr, 0, &req, &len), 0);
    // Each header goes out as name:value with no blank, the head ends with an empty line, and the
    // buffer is NUL-terminated one past len.
    EXPECT_EQ(std::string(req, len), "GET /p HTTP/1.1\r\nC:3\r\nhost:y\r\nA:1\r\n\r\n");
    EXPECT_EQ(req[len], '\0');
    // Deleting also ignores case, and deleting an absent name still returns 0.
    EXPECT_EQ(http_header_list_del_elem(pool.get(), &h, "HOST"), 0);
    EXPECT_EQ(http_header_list_del_elem(pool.get(), &h, "absent"), 0);
    ASSERT_EQ(generate_http_request(pool.get(), "GET", "/p", h, nullptr, nullptr, 0, &req, &len), 0);
    EXPECT_EQ(std::string(req, len), "GET /p HTTP/1.1\r\nC:3\r\nA:1\r\n\r\n");
}

TEST(HttpRequest, GenerateWithParamsBodyAndRefusals) {
    auto pool = new_pool();
    http_header_elem* h = nullptr;
    http_header_elem* q = nullptr;
    http_header_list_add_elem(pool.get(), &h, "Connection", "close");
    http_header_list_add_elem(pool.get(), &q, "a", "1");
    http_header_list_add_elem(pool.get(), &q, "b", "2");
    char* req = nullptr;
    size_t len = 0;
    // Parameters go into the query in list order, b before a; the body follows the empty line as
    // given, with no Content-Length added.
    ASSERT_EQ(generate_http_request(pool.get(), "POST", "/x", h, q, "k=v", 3, &req, &len), 0);
    EXPECT_EQ(std::string(req, len), "POST /x?b=2&a=1 HTTP/1.1\r\nConnection:close\r\n\r\nk=v");

    // GET, POST and PUT are accepted while lowercase "post" and DELETE give -2; a CR or LF in a
    // header name, a header value or the path gives -1.
    struct { const char* method; const char* path; const char* hname; const char* hvalue; int rc; } cases[] = {
        {"post", "/", "A", "b", -2}, {"DELETE", "/", "A", "b", -2}, {"PUT", "/", "A", "b", 0},
        {"GET", "/", "A", "b\r\nEvil: 1", -1}, {"GET", "/", "A\nB", "b", -1}, {"GET", "/a\r\nX: y", "A", "b", -1},
    };
    for (auto& c : cases) {
        http_header_elem* hh = nullptr;
        http_header_list_add_elem(pool.get(), &hh, c.hname, c.hvalue);
        EXPECT_EQ(generate_http_request(pool.get(), c.method, c.path, hh, nullptr, nullptr, 0, &req, &len), c.rc)
            << c.method << " " << c.path << " " << c.hvalue;
    }
    // A null header list is refused.
    EXPECT_EQ(generate_http_request(pool.get(), "GET", "/", nullptr, nullptr, nullptr, 0, &req, &len), -1);
    http_header_elem* bad = nullptr;
    http_header_list_add_elem(pool.get(), &bad, "A", "b");
    // q already holds b and a; a line feed in any parameter value makes the request fail even with
    // valid headers.
    http_header_list_add_elem(pool.get(), &q, "c", "1\n2");
    EXPECT_EQ(generate_http_request(pool.get(), "GET", "/", bad, q, nullptr, 0, &req, &len), -1);
}

TEST(HttpRequest, FormEncoding) {
    auto pool = new_pool();
    http_header_elem* f = nullptr;
    char* body = nullptr;
    size_t len = 0;
    // An empty list gives -1.
    EXPECT_EQ(http_encode_post_data(pool.get(), f, &body, &len), -1);
    http_header_list_add_elem(pool.get(), &f, "first", "-._~!*'();,@$");
    http_header_list_add_elem(pool.get(), &f, "a b", "x&y");
    http_header_list_add_elem(pool.get(), &f, "k", "#%+/:=?\\\x7f\x80");
    ASSERT_EQ(http_encode_post_data(pool.get(), f, &body, &len), 0);
    // Names and values are both escaped, a blank as %20 rather than '+', while -._~!*'();,@$ stay
    // as they are; pairs come out in list order, k first.
    EXPECT_EQ(std::string(body, len), "k=%23%25%2B%2F%3A%3D%3F%5C%7F%80&a%20b=x%26y&first=-._~!*'();,@$");
    EXPECT_EQ(body[len], '\0');
}

struct ParsedResponse {
    int rc = 0, status = 0;
    std::string version, body;
    bool has_body = false;
    std::vector<std::pair<std::string, std::string>> headers;  // list order
};

// The response is copied into the pool first because the parser takes a writable buffer; body and
// headers live in that pool, so they are copied into strings before the pool is freed on return.
ParsedResponse parse(const std::string& raw, bool decode = true) {
    auto pool = new_pool();
    ParsedResponse out;
    char* copy = mem_pool_dup_mem(pool.get(), raw.data(), raw.size());
    char* version = nullptr;
    char* body = nullptr;
    size_t body_len = 0;
    http_header_elem* h = nullptr;
    out.rc = parse_http_response(pool.get(), copy, raw.size(), &out.status, &version, &h, &body, &body_len, decode);
    if (version != nullptr) out.version = version;
    if (body != nullptr) {
        out.has_body = true;
        out.body.assign(body, body_len);
        // A decoded, non-empty body must be NUL-terminated right after its length.
        EXPECT_TRUE(body_len == 0 || body[body_len] == '\0' || !decode);
    }
    for (; h != nullptr; h = h->next) out.headers.emplace_back(h->name, h->value);
    return out;
}

TEST(HttpResponse, ParseTable) {
    // Headers in list order: the reverse of their appearance, a repeated name keeping
    // the first one's position with the last one's value.
    using H = std::vector<std::pair<std::string, std::string>>;
    // Per case: "X-A:   v" loses one leading blank; a line with no colon is dropped; without an
    // empty line there is no body, and bare LF lines parse but do not count as the header end;
    // only text with no line feed at all fails with -2; a too large chunk size stops decoding
    // after "Wiki"; a non-numeric status reads as 0.
    struct { std::string raw; int rc, status; std::string body; bool has_body; H headers; } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 200, "hello", true, {{"Content-Length", "5"}}},
        {"HTTP/1.1 404 Not Found\r\nX-A:   v\r\n\r\n", 0, 404, "", true, {{"X-A", "  v"}}},
        {"HTTP/1.1 200 OK\r\nNoColonHere\r\nB: 1\r\n\r\nx", 0, 200, "x", true, {{"B", "1"}}},
        {"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\na: 3\r\n\r\n", 0, 200, "", true, {{"B", "2"}, {"a", "3"}}},
        {"HTTP/1.1 200 OK\r\nA: 1\r\n", 0, 200, "", false, {{"A", "1"}}},  // no header end: no body
        {"HTTP/1.0 301 Moved\nLocation: /x\n\n", 0, 301, "", false, {{"Location", "/x"}}},
        {"no line feed at all", -2, 0, "", false, {}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 0, 200,
         "Wikipedia", true, {{"Transfer-Encoding", "chunked"}}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n4\r\nWiki\r\nFFFFFFFFFFFFFFFF\r\nxx", 0, 200, "Wiki",
         true, {{"Transfer-Encoding", "CHUNKED"}}},
        {"HTTP/1.1 abc OK\r\n\r\n", 0, 0, "", true, {}},
    };
    for (auto& c : cases) {
        ParsedResponse r = parse(c.raw);
        EXPECT_EQ(r.rc, c.rc) << c.raw;
        if (c.rc != 0) continue;
        EXPECT_EQ(r.status, c.status) << c.raw;
        EXPECT_EQ(r.has_body, c.has_body) << c.raw;
        EXPECT_EQ(r.body, c.body) << c.raw;
        EXPECT_EQ(r.headers, c.headers) << c.raw;
    }
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\n\r\n").version, "HTTP/1.1");
    int status = 0;
    // A null pool and buffer are refused with -1.
    EXPECT_EQ(parse_http_response(nullptr, nullptr, 4, &status, nullptr, nullptr, nullptr, nullptr, 0), -1);
}

TEST(HttpResponse, HeaderFieldsAreCut) {
    std::string raw = "HTTP/1.1 200 OK\r\n" + std::string(100, 'N') + ": " + std::string(2000, 'v') + "\r\n\r\n";
    ParsedResponse r = parse(raw);
    ASSERT_EQ(r.headers.size(), 1u);
    // Names are cut to 63 characters.
    EXPECT_EQ(r.headers[0].first.size(), 63u);
    EXPECT_EQ(r.headers[0].second.size(), 1022u);  // 1023 copied, one leading blank skipped
}

TEST(Chunks, SizeLines) {
    // Hex sizes may have leading blanks, so "  1a" is 26; an extension, a missing or lone CR, an
    // empty or non-hex size, or anything above 0x7fffffff gives -1.
    struct { std::string line; long size; } cases[] = {
        {"4\r\nWiki", 4}, {"  1a\r\n", 26}, {"0\r\n", 0}, {"4;ext=1\r\n", -1}, {"4", -1}, {"4\r", -1},
        {"\r\n", -1}, {"zz\r\n", -1}, {"7fffffff\r\n", 0x7fffffffL}, {"80000000\r\n", -1},
        {"ffffffffffffffffffff\r\n", -1},
    };
    for (auto& c : cases) {
        // data starts at a non-null marker, so the test sees it set to null on failure or to the
        // byte just past the CRLF on success.
        const char* data = reinterpret_cast<const char*>(1);
        EXPECT_EQ(get_chunk_size(c.line.data(), c.line.size(), &data), c.size) << c.line;
        if (c.size < 0) {
            EXPECT_EQ(data, nullptr);
        } else {
            EXPECT_EQ(data, c.line.data() + c.line.find("\r\n") + 2);
        }
    }
}

TEST(Chunks, CompletenessAndDecoding) {
    // A body is complete once the last-chunk line "0\r\n" is followed by a CRLF-ended line, empty
    // or a trailer; decoding keeps whatever chunk data is present, so "4\r\nWi" yields "Wi", while
    // an extension yields nothing.
    struct { std::string body; int complete; std::string decoded; } cases[] = {
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 1, "Wikipedia"},
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n", 0, "Wikipedia"},
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n", 1, "Wikipedia"},
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1", 0, "Wikipedia"},
        {"4\r\nWi", 0, "Wi"},
        {"", 0, ""},
        {"4;x\r\nWiki\r\n0\r\n\r\n", 0, ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(check_chunk_page_end(c.body.data(), c.body.size()), c.complete) << c.body;
        std::string copy = c.body;
        size_t n = get_chunk_page(copy.data(), copy.size());
        EXPECT_EQ(copy.substr(0, n), c.decoded) << c.body;
    }
}

TEST(Trim, OneLeadingBlankAllTrailing) {
    struct { const char* in; const char* out; } cases[] = {
        {"  a b \r\n", " a b"}, {"\tx", "x"}, {"", ""}, {" \t ", ""}, {"v", "v"},
    };
    // One leading blank or tab is skipped and all trailing whitespace, CR and LF included, is
    // removed, so "  a b \r\n" becomes " a b".
    for (auto& c : cases) {
        std::string s = c.in;
        EXPECT_STREQ(trim(s.data(), s.size()), c.out) << c.in;
    }
}

TEST(ResolveUrl, Splitting) {
    auto pool = new_pool();
    struct { const char* url; const char* host; int port; const char* path; const char* addr; } cases[] = {
        {"http://127.0.0.1:8080/a/b?c=1", "127.0.0.1:8080", 8080, "/a/b?c=1", "127.0.0.1"},
        {"http://127.0.0.1", "127.0.0.1", 80, "/", "127.0.0.1"},
        {"localhost:81/x", "localhost:81", 81, "/x", "127.0.0.1"},
        {"https://127.0.0.1/x", "https:", 0, "//127.0.0.1/x", nullptr},
        {"http://no-such-host.invalid/x", "no-such-host.invalid", 80, "/x", nullptr},
    };
    for (auto& c : cases) {
        char* host = nullptr;
        char* addr = nullptr;
        char* path = nullptr;
        // port starts at -7 so each case proves it was written.
        int port = -7;
        ASSERT_EQ(resolve_url(pool.get(), c.url, &host, &addr, &port, &path), 0) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
        if (c.addr != nullptr) {
            EXPECT_STREQ(addr, c.addr) << c.url;
        } else {
            EXPECT_EQ(addr, nullptr) << c.url;
        }
    }
    char* host = nullptr;
    // An empty URL or a null pool fails with -1.
    EXPECT_EQ(resolve_url(pool.get(), "", &host, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(resolve_url(nullptr, "http://a/", &host, nullptr, nullptr, nullptr), -1);
}

}  // namespace
