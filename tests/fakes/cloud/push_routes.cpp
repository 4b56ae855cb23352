// The push service: the application list, channel tokens, channel binding, signed push
// messages (REST on the HTTP port) and the push agent (its own port, "agent").
// The fake holds two RSA key pairs made at start; a test fetches the public halves
// (GET /_fake/push/key?name=token|app) and hands them to the daemon as PEM files.
//
// Settings:
//   push.api_key         API key the bind must carry (default "Tavwx2Bc6Nl9Ry6Am5Mf3Rg6")
//   push.verify_const    verification constant of "vcode" (default "V4nT")
//   push.device_id       device id the token request must seal ("" accepts any non-empty)
//   push.channel_id      channel id handed out (default "12345")
//   push.user_id, push.app_id  the binding (defaults "user-dev", "app-1")
//   push.apps_mode       ok | badsk (app-2's "sk" does not open) | noapps (no "apps")
//                        | any generic mode of apply_mode
//   push.token_mode      ok (channel id as a number) | string (as a string)
//                        | noparams | badbase64 | badtoken (does not open) | generic modes
//   push.bind_mode       ok | noparams | generic modes
//   push.msg_mode        ok | generic modes (500 ...)
//   push.agent_ret       "ret" of the handshake answer (default 0)
//   push.agent_mode      ok | silent (tiny heartbeats are not answered)
// Applications: "app-1" (ak "ak-app-one", sk "sk-app-one-secret") and "app-2"
// (ak "ak-app-two", sk "sk-app-two-secret"). Tokens are "tok-<n>", n counting tokens.
// A request that fails a check is answered {"error_code":9001,"check":"<what>"} and
// counted in "push.check_failed"; handshakes and frames that fail their checks too.
//
// Control routes:
//   GET  /_fake/push/key?name=token|app  the public key, PEM
//   POST /_fake/push/send   form payload=<text>: a push message (type 3) to the agent
//                           connection; answers "ok <message id>" or 404
//   POST /_fake/push/drop   closes the agent connection
//   GET  /_fake/push/messages  the push messages received, a JSON array of objects
//                           {"user_id","app","msg_keys","messages"}
//   GET  /_fake/push/acks   one line "<message id> <result>" per acknowledgement
//   GET  /_fake/push/handshakes  one line "<channel id> <token>" per handshake
// Counters: push.apps, push.token, push.bind, push.push_msg, push.connect,
// push.handshake, push.tiny, push.heartbeat, push.ack, push.check_failed.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/cloud.h"

namespace fake_cloud {
namespace {

// An RSA key together with its public half as PEM text, which a test fetches through the key
// control route.
struct KeyPair {
    EVP_PKEY* key = nullptr;
    std::string public_pem;
};
// The token key seals channel tokens and opens the device id. The app key seals each application's
// ak and sk.
KeyPair g_token_key, g_app_key;

struct App {
    const char* id;
    const char* ak;
    const char* sk;
};
// Fixed application list. push_msg looks up the sender by ak and signs with the matching sk.
const App kApps[] = {{"app-1", "ak-app-one", "sk-app-one-secret"}, {"app-2", "ak-app-two", "sk-app-two-secret"}};

std::mutex g_mu;  // everything below
std::string g_last_token;
std::string g_last_channel;
std::vector<std::string> g_messages;  // JSON objects
std::vector<std::string> g_acks;
std::vector<std::string> g_handshakes;
// Socket of the agent connection that last finished its handshake, or -1 when none is open.
// control_send writes push messages here.
int g_agent_fd = -1;
std::mutex g_agent_write;  // one writer at a time on the agent connection
// Next push message id. It is taken on every send call, even one answered 404, so the first send
// gets 1000 and a failed one still uses up its number.
uint64_t g_next_msg_id = 1000;

// ---- Crypto ------------------------------------------------------------------------

KeyPair make_key() {
    KeyPair kp;
    // A fresh 1024-bit key each run, so a test must fetch the public halves after the fake starts.
    kp.key = EVP_RSA_gen(1024);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, kp.key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    kp.public_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    return kp;
}

std::string base64(const std::string& raw) {
    // Room for 4 characters per started 3-byte group plus the NUL that EVP_EncodeBlock writes. For
    // example, 5 bytes give 9 chars, and the result is resized to 8.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool unbase64(const std::string& text, std::string* raw) {
    // EVP_DecodeBlock needs whole 4-character groups. Empty or ragged text is refused before
    // decoding.
    if (text.empty() || text.size() % 4 != 0) return false;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts '=' padding as zero bytes in its output, so those are cut off. For
    // example, "QQ==" decodes to 3 bytes, pad is 2, and 1 byte is kept.
    size_t pad = text.size() >= 2 && text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<size_t>(n) - pad);
    *raw = out;
    return true;
}

// The private-key operation the device recovers with the public key.
std::string seal(const KeyPair& kp, const std::string& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(kp.key, nullptr);
    // The output buffer is the key's modulus size (128 bytes for this key). With PKCS#1 padding,
    // the input must be at most 11 bytes shorter than that.
    std::string out(static_cast<size_t>(EVP_PKEY_get_size(kp.key)), '\0');
    size_t n = out.size();
    // EVP_PKEY_sign with no digest set applies PKCS#1 type 1 padding to the raw text, which the
    // device undoes with the public key. Any failure leaves n at 0, so the result is the base64 of
    // nothing, an empty string.
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) != 1)
        n = 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(n);
    return base64(out);
}

// Opens what the device encrypted with the public key. False when it does not open.
bool open_sealed(const KeyPair& kp, const std::string& raw, std::string* plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(kp.key, nullptr);
    std::string out(static_cast<size_t>(EVP_PKEY_get_size(kp.key)), '\0');
    size_t n = out.size();
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                               reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // Only the decrypted length is kept. On failure, *plain is left untouched.
    if (ok) *plain = out.substr(0, n);
    return ok;
}

// Form-style encoding: letters, digits, "-", "_", "." kept, space "+", others %XX.
std::string form_encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            char b[4];
            // Writes '%' and two uppercase hex digits, so '&' becomes "%26" and '=' becomes "%3D".
            // The 4-byte buffer fits those three characters and the NUL.
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// ---- Checks --------------------------------------------------------------------------

std::string check_headers(const Request& r, bool form) {
    // Header names must arrive exactly in this order, with the case as sent. Form requests add
    // Content-Length and Content-Type.
    std::vector<std::string> want = form ? std::vector<std::string>{"Connection", "Content-Length", "User-Agent",
                                                                    "Host", "Content-Type"}
                                         : std::vector<std::string>{"Connection", "User-Agent", "Host"};
    if (r.header_lines.size() != want.size()) return "header count";
    for (size_t i = 0; i < want.size(); ++i)
        if (r.header_lines[i].first != want[i]) return "header order " + want[i];
    // Copied so that the [] lookups below work while the request stays const.
    auto h = r.headers;
    if (h["connection"] != "close" || h["user-agent"] != "VANTO-DEVICE" || h["host"].empty()) return "header value";
    if (form && (h["content-type"] != "application/x-www-form-urlencoded" ||
                 h["content-length"] != std::to_string(r.body.size())))
        return "form headers";
    return "";
}

std::string check_order(const Request& r, const std::vector<std::string>& want) {
    if (r.fields.size() != want.size()) return "field count";
    for (size_t i = 0; i < want.size(); ++i)
        if (r.fields[i].first != want[i]) return "field order " + want[i];
    return "";
}

std::string check_verification(const Request& r) {
    std::string ts = field(r.fields, "timestamp");
    // Text that is not a number gives 0, which then fails the 300-second window against the fake's
    // clock.
    long long t = std::atoll(ts.c_str());
    if (std::llabs(t - static_cast<long long>(std::time(nullptr))) > 300) return "timestamp";
    // expires must be the timestamp plus one day, exactly as decimal text. For example, "1000"
    // needs "87400".
    if (field(r.fields, "expires") != std::to_string(t + 86400)) return "expires";
    if (field(r.fields, "v") != "1") return "v";
    // vcode is the MD5 hex of the timestamp text as sent, followed by the verification constant.
    if (field(r.fields, "vcode") != md5_hex(ts + setting("push.verify_const", "V4nT"))) return "vcode";
    return "";
}

Reply refuse(const Request& req, const std::string& problem) {
    // Every refusal counts in push.check_failed and logs the failed check before the JSON error is
    // built.
    bump("push.check_failed");
    log_request(req, problem);
    Reply r;
    r.body = "{\"error_code\":9001,\"check\":\"" + json_escape(problem) + "\"}";
    return r;
}

// ---- REST routes -----------------------------------------------------------------------

Reply apps(const Request& req) {
    bump("push.apps");
    std::string problem = req.method != "GET" ? "method" : check_headers(req, false);
    if (!problem.empty()) return refuse(req, problem);
    log_request(req, "");
    const std::string mode = setting("push.apps_mode", "ok");
    Reply r;
    // "noapps" answers without an "apps" key at all, not with an empty list.
    if (mode == "noapps") {
        r.body = "{\"result\":[]}";
    } else {
        r.body = "{\"apps\":[";
        for (const App& a : kApps) {
            // In "badsk" mode, app-2's sk is plain base64 that the app public key cannot recover.
            // app-1 stays valid.
            std::string sk = mode == "badsk" && std::strcmp(a.id, "app-2") == 0 ? base64("not sealed") : seal(g_app_key, a.sk);
            // Comma before each entry except the first, found by the body still ending in '['.
            if (r.body.back() != '[') r.body += ',';
            r.body += "{\"appid\":\"" + std::string(a.id) + "\",\"ak\":\"" + seal(g_app_key, a.ak) + "\",\"sk\":\"" +
                      sk + "\"}";
        }
        r.body += "]}";
    }
    // apply_mode may replace or alter this reply according to a generic mode.
    return apply_mode("push", mode, r);
}

Reply token(const Request& req) {
    bump("push.token");
    std::string problem = check_headers(req, true);
    if (problem.empty())
        problem = check_order(req, {"rsa_device_id", "device_name", "device_type", "method", "vcode", "v", "expires",
                                    "timestamp"});
    if (problem.empty()) problem = check_verification(req);
    // Checks run in order, and only the first failure is reported. Each later check runs only
    // while problem is still empty.
    if (problem.empty() && field(req.fields, "device_type") != "3") problem = "device_type";
    if (problem.empty() && field(req.fields, "device_name") != setting("push.device_name", "DUDA-RID-AVERE"))
        problem = "device_name";
    std::string raw, device;
    // The device id arrives sealed with the token public key. It must be valid base64 and must
    // open with the token private key.
    if (problem.empty() && (!unbase64(field(req.fields, "rsa_device_id"), &raw) || !open_sealed(g_token_key, raw, &device)))
        problem = "rsa_device_id";
    const std::string want_device = setting("push.device_id");
    // With push.device_id unset, any non-empty decrypted id passes. Otherwise it must match
    // exactly.
    if (problem.empty() && (device.empty() || (!want_device.empty() && device != want_device))) problem = "device id";
    if (!problem.empty()) return refuse(req, problem);
    log_request(req, "");

    const std::string mode = setting("push.token_mode", "ok");
    const std::string channel = setting("push.channel_id", "12345");
    // count("push.token") includes this request's bump and refused requests too. If the first
    // request was refused, the second one gets "tok-2".
    const std::string tok = "tok-" + std::to_string(count("push.token"));
    std::string sealed = seal(g_token_key, tok);
    // The bad modes replace only the text sent out. The real token is still stored below for the
    // handshake check.
    if (mode == "badbase64") sealed = "@@not base64@@";
    if (mode == "badtoken") sealed = base64("sealed by nobody");
    {
        // The agent handshake compares its body against this last token and channel id.
        std::lock_guard<std::mutex> g(g_mu);
        g_last_token = tok;
        g_last_channel = channel;
    }
    Reply r;
    if (mode == "noparams") {
        r.body = "{\"request_id\":1}";
    } else {
        // In "string" mode the channel id is quoted JSON text. Otherwise it is put into the JSON
        // as it stands.
        std::string id = mode == "string" ? "\"" + channel + "\"" : channel;
        r.body = "{\"request_id\":1,\"response_params\":{\"channel_id\":" + id + ",\"rsa_channel_token\":\"" + sealed +
                 "\",\"expires_time\":\"2099-01-01\"}}";
    }
    return apply_mode("push", mode, r);
}

Reply bind(const Request& req) {
    bump("push.bind");
    std::string problem = check_headers(req, true);
    if (problem.empty())
        problem = check_order(req, {"apikey", "bind_status", "bind_name", "method", "vcode", "v", "expires", "timestamp"});
    if (problem.empty()) problem = check_verification(req);
    // A bind carries the channel id from the token answer in its path, for example
    // /rest/2.0/channel/12345.
    if (problem.empty() && req.path != "/rest/2.0/channel/" + setting("push.channel_id", "12345")) problem = "path";
    if (problem.empty() && field(req.fields, "bind_status") != "0") problem = "bind_status";
    if (problem.empty() && field(req.fields, "bind_name") != setting("push.device_name", "DUDA-RID-AVERE"))
        problem = "bind_name";
    if (problem.empty() && field(req.fields, "apikey") != setting("push.api_key", "Tavwx2Bc6Nl9Ry6Am5Mf3Rg6"))
        problem = "apikey";
    if (!problem.empty()) return refuse(req, problem);
    log_request(req, "");
    const std::string mode = setting("push.bind_mode", "ok");
    Reply r;
    r.body = mode == "noparams" ? "{\"request_id\":2}"
                                : "{\"request_id\":2,\"response_params\":{\"user_id\":\"" +
                                      json_escape(setting("push.user_id", "user-dev")) + "\",\"appid\":\"" +
                                      json_escape(setting("push.app_id", "app-1")) + "\"}}";
    return apply_mode("push", mode, r);
}

Reply push_msg(const Request& req) {
    bump("push.push_msg");
    std::string problem = check_headers(req, true);
    if (problem.empty())
        problem = check_order(req, {"sign", "apikey", "device_type", "message_expires", "message_type", "method",
                                    "msg_keys", "push_type", "tag", "timestamp", "user_id", "messages"});
    // The message text is form-encoded (blank as "+"), every other field escaped.
    size_t at = req.body.rfind("&messages=");
    // The message text is cut from the raw body after the last "&messages=" (10 characters) and
    // decoded on its own, rather than taken from the parsed fields.
    std::string messages = at == std::string::npos ? "" : percent_decode(req.body.substr(at + 10), true);
    const App* app = nullptr;
    // The sender is the application whose ak equals the apikey field.
    for (const App& a : kApps)
        if (field(req.fields, "apikey") == a.ak) app = &a;
    if (problem.empty() && app == nullptr) problem = "apikey";
    const std::pair<const char*, const char*> fixed[] = {{"device_type", "3"},   {"message_expires", "120"},
                                                         {"message_type", "0"},  {"method", "push_msg"},
                                                         {"push_type", "1"},     {"tag", "vanto-device-push-msg"}};
    // Each fixed field must carry exactly its value. The first mismatch is reported by field name.
    for (auto& [name, value] : fixed)
        if (problem.empty() && field(req.fields, name) != value) problem = name;
    if (problem.empty()) {
        // Reached only when every earlier check passed. So the Host header is known to be present
        // and app is non-null here.
        std::string text = "POST" + ("http://" + req.headers.at("host")) + req.path;
        for (const char* name : {"apikey", "device_type", "message_expires", "message_type", "messages", "method",
                                 "msg_keys", "push_type", "tag", "timestamp", "user_id"}) {
            // Signed text: "POST", the URL, then name=value for each field except sign in
            // alphabetical order with no separators, then the app's sk. The whole is form-encoded
            // before MD5.
            std::string value = std::strcmp(name, "messages") == 0 ? messages : field(req.fields, name);
            text += std::string(name) + "=" + value;
        }
        text += app->sk;
        if (field(req.fields, "sign") != md5_hex(form_encode(text))) problem = "sign";
    }
    if (!problem.empty()) return refuse(req, problem);
    log_request(req, "");
    const std::string mode = setting("push.msg_mode", "ok");
    // Only "ok" mode records the message for /_fake/push/messages. Other modes answer without
    // storing it.
    if (mode == "ok") {
        std::lock_guard<std::mutex> g(g_mu);
        g_messages.push_back("{\"user_id\":\"" + json_escape(field(req.fields, "user_id")) + "\",\"app\":\"" +
                             app->id + "\",\"msg_keys\":\"" + json_escape(field(req.fields, "msg_keys")) +
                             "\",\"messages\":\"" + json_escape(messages) + "\"}");
    }
    Reply r;
    r.body = "{\"request_id\":3,\"response_params\":{\"success_amount\":1}}";
    return apply_mode("push", mode, r);
}

Reply channel(const Request& req) {
    // Token and push_msg calls are accepted only on /rest/2.0/channel/channel. A bind is chosen by
    // its method field on any path under the prefix and checks its path itself.
    if (req.method != "POST") return refuse(req, "method");
    std::string method = field(req.fields, "method");
    if (req.path == "/rest/2.0/channel/channel" && method == "token") return token(req);
    if (req.path == "/rest/2.0/channel/channel" && method == "push_msg") return push_msg(req);
    if (method == "bind") return bind(req);
    return refuse(req, "method field");
}

// ---- Agent ---------------------------------------------------------------------------

void put_le(std::string& out, uint64_t v, int bytes) {
    // Little-endian: the lowest byte is written first. For example, value 7 in 2 bytes is 07 00.
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint64_t get_le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    // Reads from the last byte back to the first, so bytes 94 93 70 FB give 0xFB709394.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string header(uint16_t type, uint32_t len) {
    // A 36-byte frame header: type (2), the constant 7 (2), zero (4), a 16-byte name padded with
    // NULs, a 4-byte constant, 1 (4), and the body length (4).
    std::string h;
    put_le(h, type, 2);
    put_le(h, 7, 2);
    put_le(h, 0, 4);
    h += std::string("TarsaApp") + std::string(8, '\0');
    put_le(h, 0xFB709394u, 4);
    put_le(h, 1, 4);
    put_le(h, len, 4);
    return h;
}

bool read_exact(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void agent_send(int fd, const std::string& data) {
    std::lock_guard<std::mutex> g(g_agent_write);
    send_all(fd, data);
}

// The device's header fields besides type and length.
bool header_sound(const unsigned char* h) {
    // Checks every header byte except type (0–1) and length (32–35) against what header() writes.
    return get_le(h + 2, 2) == 7 && get_le(h + 4, 4) == 0 && std::memcmp(h + 8, "TarsaApp\0\0\0\0\0\0\0\0", 16) == 0 &&
           get_le(h + 24, 4) == 0xFB709394u && get_le(h + 28, 4) == 1;
}

std::string expected_handshake(const std::string& channel, const std::string& tok) {
    // The handshake body must match this text byte for byte, with its newlines, tabs and field
    // order. The channel id appears in it as a quoted string.
    return "{\n\t\"channel_token\":\t\"" + tok + "\",\n\t\"channel_id\":\t\"" + channel +
           "\",\n\t\"period\":\t60,\n\t\"channel_type\":\t3,\n\t\"tinyheart\":\t1,\n\t\"connect_version\":\t2,"
           "\n\t\"tiny_msghead\":\t1,\n\t\"heart_reply\":\t1\n}";
}

void serve_agent(int fd) {
    bump("push.connect");
    unsigned char h[36];
    // A short or closed handshake header ends the connection without an answer.
    if (!read_exact(fd, h, sizeof h)) return (void)close(fd);
    uint32_t len = static_cast<uint32_t>(get_le(h + 32, 4));
    // Bodies of 64 KiB or more are refused. Then the connection is closed without reading the
    // body.
    std::string body(len < 65536 ? len : 0, '\0');
    if (len >= 65536 || !read_exact(fd, body.data(), body.size())) return (void)close(fd);
    bump("push.handshake");
    std::string tok, channel;
    {
        // The handshake is recorded with the last issued token before it is checked, so failed
        // handshakes also appear in /_fake/push/handshakes.
        std::lock_guard<std::mutex> g(g_mu);
        tok = g_last_token;
        channel = g_last_channel;
        g_handshakes.push_back(channel + " " + tok);
    }
    // A failed handshake is only counted and logged. It is still answered and the connection is
    // kept, so tests see the failure through push.check_failed.
    if (get_le(h, 2) != 1 || !header_sound(h) || body != expected_handshake(channel, tok)) {
        bump("push.check_failed");
        log_line("agent handshake check failed: " + body);
    }
    std::string ret = "{\"ret\":" + std::to_string(setting_int("push.agent_ret", 0)) + "}";
    agent_send(fd, header(1, static_cast<uint32_t>(ret.size())) + ret);
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The newest handshake takes over the send slot from any earlier connection.
        g_agent_fd = fd;
    }
    for (;;) {
        unsigned char t[2];
        if (!read_exact(fd, t, 2)) break;
        uint16_t type = static_cast<uint16_t>(get_le(t, 2));
        // Type 5 is a bare 2-byte frame with no header. It is answered with the 2-byte type 6,
        // unless push.agent_mode is "silent".
        if (type == 5) {
            bump("push.tiny");
            if (setting("push.agent_mode", "ok") != "silent") agent_send(fd, std::string("\x06\x00", 2));
            continue;
        }
        unsigned char rest[34];
        if (!read_exact(fd, rest, sizeof rest)) break;
        // The two type bytes already read and the remaining 34 are joined into a full 36-byte
        // header.
        std::memcpy(h + 2, rest, sizeof rest);
        std::memcpy(h, t, 2);
        uint32_t n = static_cast<uint32_t>(get_le(h + 32, 4));
        if (type == 2 && n == 0 && header_sound(h)) {
            bump("push.heartbeat");
        } else if (type == 3 && n == 16) {
            unsigned char ack[16];
            if (!read_exact(fd, ack, sizeof ack)) break;
            bump("push.ack");
            std::lock_guard<std::mutex> g(g_mu);
            // The lock guard lives until the end of this branch, around the append only.
            g_acks.push_back(std::to_string(get_le(ack, 8)) + " " +
                             std::to_string(static_cast<int32_t>(get_le(ack + 8, 4))) +
                             (get_le(ack + 12, 4) == 0 ? "" : " bad-tail"));
        } else {
            bump("push.check_failed");
            log_line("agent frame check failed: type " + std::to_string(type));
            break;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Clears the slot only if it still holds this connection, so a newer agent keeps its slot.
        if (g_agent_fd == fd) g_agent_fd = -1;
    }
    close(fd);
}

// ---- Control routes ----------------------------------------------------------------------

Reply text(const std::string& body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = body;
    r.content_type = "text/plain";
    return r;
}

Reply control_key(const Request& req) {
    std::string name = field(req.params, "name");
    // An unknown or absent name gets an empty body with status 200.
    return text(name == "token" ? g_token_key.public_pem : name == "app" ? g_app_key.public_pem : "", 200);
}

Reply control_send(const Request& req) {
    std::string payload = field(req.fields, "payload");
    // A payload field whose first byte is 0x01 is answered 400.
    if (payload[0] == '\x01') return text("no payload", 400);
    int fd;
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(g_mu);
        fd = g_agent_fd;
        id = g_next_msg_id++;
    }
    if (fd < 0) return text("no agent", 404);
    // Push message body: 128 'x' bytes, the 8-byte message id, 4 zero bytes, then the payload
    // text.
    std::string body(128, 'x');
    put_le(body, id, 8);
    put_le(body, 0, 4);
    body += payload;
    agent_send(fd, header(3, static_cast<uint32_t>(body.size())) + body);
    return text("ok " + std::to_string(id));
}

Reply control_drop(const Request&) {
    std::lock_guard<std::mutex> g(g_mu);
    // Shutdown instead of close: serve_agent's read then fails, and that thread clears the slot
    // and closes the socket. Holding g_mu keeps the socket from being closed between the check and
    // the call.
    if (g_agent_fd >= 0) shutdown(g_agent_fd, SHUT_RDWR);
    return text("ok");
}

std::string joined(const std::vector<std::string>& list, const char* sep) {
    std::string out;
    // The separator goes only between items. An empty list gives an empty string.
    for (auto& s : list) out += (out.empty() ? "" : sep) + s;
    return out;
}

Reply control_messages(const Request&) {
    std::lock_guard<std::mutex> g(g_mu);
    return text("[" + joined(g_messages, ",") + "]");
}

Reply control_acks(const Request&) {
    std::lock_guard<std::mutex> g(g_mu);
    return text(joined(g_acks, "\n"));
}

Reply control_handshakes(const Request&) {
    std::lock_guard<std::mutex> g(g_mu);
    return text(joined(g_handshakes, "\n"));
}

}  // namespace

void register_push_routes() {
    g_token_key = make_key();
    g_app_key = make_key();
    add_route("/vanto/apps", apps);
    add_route("/rest/2.0/channel/*", channel);
    add_route("/_fake/push/key", control_key);
    add_route("/_fake/push/send", control_send);
    add_route("/_fake/push/drop", control_drop);
    add_route("/_fake/push/messages", control_messages);
    add_route("/_fake/push/acks", control_acks);
    add_route("/_fake/push/handshakes", control_handshakes);
    add_listener("agent", serve_agent);
}

}  // namespace fake_cloud
