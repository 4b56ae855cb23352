/*
 * Opens Unix-domain stream servers and clients as heap objects tagged by a magic first word, and
 * routes send, recv and close through that tag. A server is bound in a temporary folder, given its
 * mode, set listening, then hard-linked to its path. susock_server_sloop_handler, as the listening
 * fd's sloop reader, puts each accepted fd in the first free slot and calls the accept callback. A
 * slot is free while its fd is -1, so susock_close on a slot frees it for the next connection.
 */
#include "router/susock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/unique_fd.h"

namespace {

// Both susock and susock_conn start with a uint32_t magic, so the first four bytes tell them
// apart; null gives 0, which matches neither magic.
uint32_t magic_of(const void* obj) {
    if (obj == nullptr) return 0;
    uint32_t m;
    std::memcpy(&m, obj, sizeof m);
    return m;
}

// Copies the path with its terminator, so it must fit with one byte to spare; an empty path is
// refused as well.
bool fill_addr(sockaddr_un* sa, const char* path) {
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    // A cut path would bind or reach a different file.
    if (n == 0 || n >= sizeof sa->sun_path) return false;
    std::memcpy(sa->sun_path, path, n + 1);
    return true;
}

// Removes the private folder (and the socket left in it) on every path out.
struct private_dir {
    // The destructor unlinks sock before removing dir because rmdir fails on a folder that still
    // holds a file; an empty name is skipped.
    std::string dir, sock;
    ~private_dir() {
        if (!sock.empty()) unlink(sock.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

}  // namespace

susock* susock_server_open(const char* path, int backlog, susock_accept_cb cb, unsigned mode) {
    const char* me = "susock_server_open";
    if (path == nullptr || backlog <= 0) return nullptr;
    sockaddr_un final_addr;
    if (!fill_addr(&final_addr, path)) {
        std::fprintf(stderr, "%s: '%s' is too long for a socket address!\n", me, path);
        return nullptr;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        std::fprintf(stderr, "%s: '%s' is already exist!\n", me, path);
        return nullptr;
    }

    // Bind in a folder only this process can enter, give the socket its mode there, then
    // link it into place: no one can connect while it has another mode.
    std::string p(path);
    size_t slash = p.rfind('/');
    // The temporary folder goes in the target's parent so the final link() stays on one
    // filesystem, where hard links work: "run/app.sock" gives "run", "/x" gives "/", and a bare
    // "x" gives ".".
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    private_dir tmp;
    std::string tmpl = parent + "/.susock-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "%s: mkdtemp: %s.\n", me, std::strerror(errno));
        return nullptr;
    }
    tmp.dir = tmpl;
    std::string tmp_sock = tmpl + "/s";
    sockaddr_un tmp_addr;
    if (!fill_addr(&tmp_addr, tmp_sock.c_str())) {
        std::fprintf(stderr, "%s: '%s' is too long for a socket address!\n", me, path);
        return nullptr;
    }

    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        std::fprintf(stderr, "%s: socket: %s.\n", me, std::strerror(errno));
        return nullptr;
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&tmp_addr), sizeof tmp_addr) != 0) {
        std::fprintf(stderr, "%s: bind: %s.\n", me, std::strerror(errno));
        return nullptr;
    }
    // Set only once bind has created the file, so failure and success alike remove the temporary
    // name; after the link, the final path keeps the socket reachable.
    tmp.sock = tmp_sock;
    if (chmod(tmp_sock.c_str(), mode & 07777) != 0 || listen(fd.get(), backlog) != 0) {
        std::fprintf(stderr, "%s: bind: %s.\n", me, std::strerror(errno));
        return nullptr;
    }
    // link() refuses to replace a file that appeared meanwhile.
    if (link(tmp_sock.c_str(), path) != 0) {
        std::fprintf(stderr, "%s: bind: %s.\n", me, std::strerror(errno));
        return nullptr;
    }

    // From here failures must unlink the final path themselves, since the guard removes only the
    // temporary name.
    auto* obj = static_cast<susock*>(std::calloc(1, sizeof(susock)));
    if (obj == nullptr) {
        std::fprintf(stderr, "%s: malloc error.\n", me);
        unlink(path);
        return nullptr;
    }
    obj->slots = static_cast<susock_conn*>(std::calloc(static_cast<size_t>(backlog), sizeof(susock_conn)));
    if (obj->slots == nullptr) {
        std::fprintf(stderr, "%s: malloc error!\n", me);
        std::free(obj);
        unlink(path);
        return nullptr;
    }
    obj->magic = SUSOCK_MAGIC;
    obj->fd = fd.release();
    obj->backlog = backlog;
    obj->accept_cb = cb;
    // Every slot starts free (fd -1) and points back at its server.
    for (int i = 0; i < backlog; ++i) obj->slots[i] = {SUSOCK_CONN_MAGIC, -1, obj};
    return obj;
}

int32_t susock_server_sloop_handler(int fd, void* server, void* /*user*/) {
    // The accepted fd is blocking even though the listening socket is not. A negative result is
    // returned as is, and sloop treats a negative handler result as cancelling this reader.
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return c;
    auto* s = static_cast<susock*>(server);
    if (magic_of(s) != SUSOCK_MAGIC || s->slots == nullptr) {
        close(c);
        return 0;
    }
    // Takes the first free slot: with 4 slots and slots 0 and 1 busy, the connection lands in slot
    // 2 and the callback gets position 3 of 4.
    for (int i = 0; i < s->backlog; ++i) {
        susock_conn* slot = &s->slots[i];
        if (slot->fd >= 0) continue;
        slot->magic = SUSOCK_CONN_MAGIC;
        slot->fd = c;
        slot->owner = s;
        if (s->accept_cb != nullptr) s->accept_cb(s, slot, i + 1, s->backlog);
        return 0;
    }
    close(c);  // every slot busy: the client sees the connection closed at once
    return 0;
}

susock* susock_client_open(const char* path) {
    if (path == nullptr) return nullptr;
    sockaddr_un sa;
    if (!fill_addr(&sa, path)) return nullptr;
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return nullptr;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
    // A client has no slots, a backlog of 0 and no callback, and its socket stays blocking.
    auto* obj = static_cast<susock*>(std::calloc(1, sizeof(susock)));
    if (obj == nullptr) return nullptr;
    obj->magic = SUSOCK_MAGIC;
    obj->fd = fd.release();
    return obj;
}

int susock_fd(void* obj) {
    uint32_t m = magic_of(obj);
    if (m == SUSOCK_MAGIC) return static_cast<susock*>(obj)->fd;
    if (m == SUSOCK_CONN_MAGIC) return static_cast<susock_conn*>(obj)->fd;
    return -1;
}

ssize_t susock_send(void* obj, const void* buf, size_t len, int flags) {
    int fd = susock_fd(obj);
    if (magic_of(obj) != SUSOCK_MAGIC && magic_of(obj) != SUSOCK_CONN_MAGIC) return -1;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return send(fd, buf, len, flags | MSG_NOSIGNAL);
}

ssize_t susock_recv(void* obj, void* buf, size_t len, int flags) {
    int fd = susock_fd(obj);
    if (magic_of(obj) != SUSOCK_MAGIC && magic_of(obj) != SUSOCK_CONN_MAGIC) return -1;
    return recv(fd, buf, len, flags);
}

int susock_close(void* obj) {
    uint32_t m = magic_of(obj);
    if (m == SUSOCK_CONN_MAGIC) {
        auto* slot = static_cast<susock_conn*>(obj);
        if (slot->fd >= 0) close(slot->fd);
        // The slot keeps its magic; fd -1 marks it free for the accept handler.
        slot->fd = -1;
        return 0;
    }
    if (m != SUSOCK_MAGIC) return -1;
    auto* s = static_cast<susock*>(obj);
    if (s->slots != nullptr) {
        for (int i = 0; i < s->backlog; ++i) {
            if (s->slots[i].fd >= 0) close(s->slots[i].fd);
            s->slots[i].fd = -1;
        }
        std::free(s->slots);
    }
    if (s->fd >= 0) close(s->fd);
    s->magic = 0;
    std::free(s);
    return 0;
}
