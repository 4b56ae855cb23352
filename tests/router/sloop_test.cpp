/*
 * Exercises the sloop event loop and the susock Unix-socket wrapper. Each sloop test first calls
 * sloop_init to reset the loop's registries. It then registers readers, timeouts or signals whose
 * handlers append to g_calls, runs sloop_run until it runs out of work or is terminated, and
 * compares the calls. The susock tests never run the loop: they call susock_server_sloop_handler
 * by hand, once per pending client, and check slots, closes and file modes.
 */
#include "router/sloop.h"
#include "router/susock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "support/temp_dir.h"

namespace {

// Owns both ends of a pipe; poke writes one byte that is never read, so the read end stays
// readable until it is closed.
struct Pipe {
    unique_fd r, w;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        r.reset(fds[0]);
        w.reset(fds[1]);
    }
    void poke() { ASSERT_EQ(write(w.get(), "x", 1), 1); }
};

// Shared by all sloop handlers; each test clears it after sloop_init.
std::vector<std::string> g_calls;

TEST(Sloop, RunsOutWhenNothingIsRegistered) {
    ASSERT_EQ(sloop_init(nullptr), 0);
    sloop_run();  // returns at once
    SUCCEED();
}

int32_t once(int, void* data, void*) {
    g_calls.push_back(static_cast<const char*>(data));
    // A negative return asks the loop to drop this reader.
    return -1;
}

TEST(Sloop, NegativeResultRemovesTheReader) {
    ASSERT_EQ(sloop_init(nullptr), 0);
    g_calls.clear();
    Pipe p;
    p.poke();
    // The data pointer is void*, hence the const_cast; the handler only reads it.
    ASSERT_NE(sloop_register_read_sock(p.r.get(), once, const_cast<char*>("a")), nullptr);
    sloop_run();  // ends when the only reader is gone
    EXPECT_EQ(g_calls, std::vector<std::string>{"a"});
    EXPECT_EQ(sloop_count_readers(), 0);
    // Every entry is back in the pool.
    for (int i = 0; i < SLOOP_MAX_SOCKS; ++i) ASSERT_NE(sloop_register_read_sock(p.r.get(), once, nullptr), nullptr);
    EXPECT_EQ(sloop_register_read_sock(p.r.get(), once, nullptr), nullptr);
}

sloop_sock* g_victim;
// The pipe behind this descriptor is never poked.
int g_idle_fd = -1;  // never readable
int32_t cancels_other(int, void*, void*) {
    g_calls.push_back("killer");
    sloop_cancel_read_sock(g_victim);
    // Reuse the freed entry at once: the loop must not call it in this pass.
    sloop_register_read_sock(g_idle_fd, once, const_cast<char*>("reused"));
    return -1;
}
int32_t victim(int, void*, void*) {
    g_calls.push_back("victim");
    return -1;
}
// A timeout handler that ends the loop. HandlerMayCancelAnotherReadyReader needs it because the
// idle reader would otherwise keep the loop running.
void stop_after(void*, void*) { sloop_terminate(); }

TEST(Sloop, HandlerMayCancelAnotherReadyReader) {
    ASSERT_EQ(sloop_init(nullptr), 0);
    g_calls.clear();
    Pipe a, b, idle;
    g_idle_fd = idle.r.get();
    a.poke();
    b.poke();
    // Readers go to the head of the list: the killer (registered last) runs first.
    g_victim = sloop_register_read_sock(b.r.get(), victim, nullptr);
    sloop_register_read_sock(a.r.get(), cancels_other, nullptr);
    sloop_register_timeout(0, 200000, stop_after, nullptr);
    sloop_run();
    // Both pipes were readable, yet only the killer ran: neither the cancelled victim nor the
    // entry reused in its place was called.
    EXPECT_EQ(g_calls, std::vector<std::string>{"killer"});
}

void record_timeout(void* data, void*) { g_calls.push_back(static_cast<const char*>(data)); }

TEST(Sloop, TimeoutsFireOnceInDueOrder) {
    ASSERT_EQ(sloop_init(nullptr), 0);
    g_calls.clear();
    // Registered first but with the longest delay. It still fires last, after the zero-delay
    // timeouts, which fire in registration order.
    sloop_register_timeout(0, 50000, record_timeout, const_cast<char*>("late"));
    sloop_register_timeout(0, 0, record_timeout, const_cast<char*>("first"));
    sloop_register_timeout(0, 0, record_timeout, const_cast<char*>("second"));
    sloop_register_timeout(0, 0, nullptr, nullptr);  // no handler: just dropped
    sloop_run();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second", "late"}));
    // Every timeout, including the one with no handler, is gone once it is due.
    EXPECT_EQ(sloop_count_timeouts(), 0);
}

int32_t on_sig(int sig, void* data, void*) {
    g_calls.push_back(std::string(static_cast<const char*>(data)) + ":" + std::to_string(sig));
    // Ends the loop at the first signal, so at most one handler call is recorded.
    sloop_terminate();
    return 0;
}

TEST(Sloop, SignalRunsItsOwnHandler) {
    ASSERT_EQ(sloop_init(nullptr), 0);
    g_calls.clear();
    sloop_register_signal(SIGUSR1, on_sig, const_cast<char*>("usr1"));
    sloop_register_signal(SIGUSR2, on_sig, const_cast<char*>("usr2"));  // now first in the list
    // Ends the test if the signal is never delivered.
    sloop_register_timeout(2, 0, stop_after, nullptr);
    raise(SIGUSR1);
    sloop_run();
    EXPECT_EQ(g_calls, std::vector<std::string>{"usr1:" + std::to_string(SIGUSR1)});
    struct sigaction sa {};
    sigaction(SIGUSR1, nullptr, &sa);
    // After the run, SIGUSR1 is back to the default disposition.
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// ---- susock ------------------------------------------------------------------------

std::vector<susock_conn*> g_slots;
// Connection callback: keeps each accepted slot pointer and ignores the two ints.
void keep_slot(susock*, susock_conn* slot, int, int) { g_slots.push_back(slot); }

// recv returns 0 only on an orderly close by the peer. The 1 s receive timeout makes a connection
// that is still open return -1 instead of blocking.
bool closed_by_peer(int fd) {
    char c;
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return recv(fd, &c, 1, 0) == 0;
}

TEST(Susock, FifthConnectionIsClosedAtOnce) {
    TempDir dir;
    std::string path = dir.sub("ctl.sock");
    g_slots.clear();
    // At most 4 connection slots.
    susock* server = susock_server_open(path.c_str(), 4, keep_slot);
    ASSERT_NE(server, nullptr);
    std::vector<susock*> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(susock_client_open(path.c_str()));
        ASSERT_NE(clients.back(), nullptr);
        // One accept pass per new client; the fifth pass finds every slot taken.
        EXPECT_EQ(susock_server_sloop_handler(server->fd, server, nullptr), 0);
    }
    EXPECT_EQ(g_slots.size(), 4u);
    EXPECT_TRUE(closed_by_peer(susock_fd(clients[4])));
    // A freed slot serves the next client.
    susock_close(g_slots[1]);
    susock* again = susock_client_open(path.c_str());
    EXPECT_EQ(susock_server_sloop_handler(server->fd, server, nullptr), 0);
    EXPECT_EQ(g_slots.size(), 5u);
    // The freed slot's object is handed out again, at the same address.
    EXPECT_EQ(g_slots[4], g_slots[1]);
    const char msg[] = "hi";
    // sizeof msg is 3 because it includes the terminating NUL, so buf receives a complete C
    // string.
    EXPECT_EQ(susock_send(g_slots[4], msg, sizeof msg, 0), 3);
    char buf[8] = {};
    EXPECT_EQ(susock_recv(again, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "hi");
    for (auto* c : clients) susock_close(c);
    susock_close(again);
    EXPECT_EQ(susock_close(server), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "closing leaves the socket file";
}

TEST(Susock, OpenRefusals) {
    TempDir dir;
    std::string existing = dir.sub("taken");
    std::ofstream(existing) << "keep";
    // An existing regular file is refused and left as it was.
    EXPECT_EQ(susock_server_open(existing.c_str(), 4, keep_slot), nullptr);
    std::ifstream in(existing);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");

    // 120 characters after the folder is longer than the 108-byte sun_path of a Unix socket
    // address.
    std::string long_path = dir.path() + "/" + std::string(120, 'x');
    EXPECT_EQ(susock_server_open(long_path.c_str(), 4, keep_slot), nullptr);
    // Exactly one character too long must not be cut to a shorter name either.
    std::string just_over = dir.path() + "/";
    // Pads the path to exactly 108 characters, one more than fits with the terminator; the next
    // check makes sure no 107-character file was created in its place.
    just_over += std::string(108 - just_over.size(), 'y');
    EXPECT_EQ(susock_server_open(just_over.c_str(), 4, keep_slot), nullptr);
    EXPECT_EQ(access(just_over.substr(0, 107).c_str(), F_OK), -1);
    EXPECT_EQ(susock_server_open(nullptr, 4, keep_slot), nullptr);
    EXPECT_EQ(susock_client_open(dir.sub("absent").c_str()), nullptr);
    // Nothing is left behind in the folder but the file we made.
    int entries = 0;
    // Only "taken" should remain: refused opens create no files.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1);
}

TEST(Susock, SocketFileGetsTheGivenMode) {
    TempDir dir;
    for (unsigned mode : {0777u, 0600u, 0660u}) {
        std::string path = dir.sub("m" + std::to_string(mode));
        susock* s = susock_server_open(path.c_str(), 2, keep_slot, mode);
        ASSERT_NE(s, nullptr);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask includes the special bits, so none may be set beyond the requested mode.
        EXPECT_EQ(st.st_mode & 07777, mode);
        susock_close(s);
    }
}

TEST(Susock, WrongMagicIsRefused) {
    // The first word is not the tag a susock object starts with, so every call must refuse the
    // buffer with -1.
    uint32_t junk[8] = {0x12345678, 3, 0, 0, 0, 0, 0, 0};
    char buf[4];
    EXPECT_EQ(susock_fd(junk), -1);
    EXPECT_EQ(susock_send(junk, "x", 1, 0), -1);
    EXPECT_EQ(susock_recv(junk, buf, sizeof buf, 0), -1);
    EXPECT_EQ(susock_close(junk), -1);
    EXPECT_EQ(susock_close(nullptr), -1);
}

}  // namespace
