// The notifications of a build without libsystemd: the datagrams sd_notify and
// sd_notify_barrier send, written to systemd's socket here.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/files.hpp"
#include "manager/notify.hpp"

namespace kelposmgr::daemon {
namespace {

constexpr int kBarrierTimeoutMs = 5000;

// Sends state, with fd passed along when it is not -1; false when it was not sent.
bool Send(std::string_view state, int fd) {
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(socket_path);
    // a path, or '@' for a name in the abstract namespace; nothing else is systemd's
    if (length < 2 || length >= sizeof(address.sun_path) ||
        (socket_path[0] != '/' && socket_path[0] != '@')) {
        return false;
    }
    std::memcpy(address.sun_path, socket_path, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const auto address_size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (socket_path[0] == '/'));

    files::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return false;
    iovec data{const_cast<char*>(state.data()), state.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = address_size;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    return ::sendmsg(sock.get(), &message, MSG_NOSIGNAL) == static_cast<ssize_t>(state.size());
}

}  // namespace

void Notify(std::string_view state) {
    (void)Send(state, -1);
}

// The service manager closes the pipe's write end it was given once it has read every
// datagram sent before it; the read end then reports the hang-up.
void NotifyBeforeExit(std::string_view state) {
    Notify(state);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    files::Fd read_end(ends[0]);
    files::Fd write_end(ends[1]);
    if (!Send("BARRIER=1", write_end.get())) return;
    write_end.Close();
    pollfd wait{read_end.get(), 0, 0};
    (void)::poll(&wait, 1, kBarrierTimeoutMs);
}

}  // namespace kelposmgr::daemon
