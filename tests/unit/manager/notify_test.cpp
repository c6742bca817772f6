// The notifications to systemd, whichever way the build sends them (libsystemd, or written by
// hand where it has no libsystemd): the datagrams systemd reads, on a path or an abstract name.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "common/files.hpp"
#include "manager/notify.hpp"

namespace kelposmgr::daemon {
namespace {

using namespace std::chrono_literals;

// systemd's side: a datagram socket named by NOTIFY_SOCKET while the test runs
class NotifySocket : public ::testing::Test {
  protected:
    void Bind(const std::string& name) {
        sock_ = files::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(sock_.valid());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (name[0] == '@') address.sun_path[0] = '\0';
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                 (name[0] == '/'));
        ASSERT_EQ(::bind(sock_.get(), reinterpret_cast<sockaddr*>(&address), size), 0)
            << std::strerror(errno);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // One datagram (within two seconds), and the descriptor passed with it, or -1.
    std::string Receive(int* passed = nullptr) {
        pollfd wait{sock_.get(), POLLIN, 0};
        if (::poll(&wait, 1, 2000) != 1) return "<nothing>";
        char data[256];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec iov{data, sizeof(data)};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(sock_.get(), &message, MSG_CMSG_CLOEXEC);
        if (n < 0) return "<error>";
        int fd = -1;
        for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                std::memcpy(&fd, CMSG_DATA(h), sizeof(int));
            }
        }
        if (passed != nullptr) {
            *passed = fd;
        } else if (fd >= 0) {
            ::close(fd);
        }
        return std::string(data, static_cast<size_t>(n));
    }

    std::string path_;
    files::Fd sock_;
};

TEST_F(NotifySocket, EachStateIsOneDatagramOnAPathOrAnAbstractName) {
    path_ = ::testing::TempDir() + "notify-" + std::to_string(::getpid()) + ".sock";
    for (const std::string& name : {path_, "@kelpos-notify-test-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(name);
        Bind(name);
        Notify("READY=1");
        Notify("STATUS=registered\nWATCHDOG=1");
        EXPECT_EQ(Receive(), "READY=1");
        EXPECT_EQ(Receive(), "STATUS=registered\nWATCHDOG=1");
    }
}

TEST_F(NotifySocket, WithoutTheVariableNothingIsSentAndNothingWaits) {
    path_ = ::testing::TempDir() + "notify-" + std::to_string(::getpid()) + ".sock";
    Bind(path_);
    ::unsetenv("NOTIFY_SOCKET");
    const auto started = std::chrono::steady_clock::now();
    Notify("READY=1");
    NotifyBeforeExit("STOPPING=1");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    pollfd wait{sock_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&wait, 1, 100), 0);
}

// The state, then a barrier: a pipe's write end that systemd closes once it has read what came
// before; only then does the program go on to exit.
TEST_F(NotifySocket, BeforeExitWaitsUntilTheServiceManagerClosesTheBarrier) {
    path_ = ::testing::TempDir() + "notify-" + std::to_string(::getpid()) + ".sock";
    Bind(path_);
    auto sent = std::async(std::launch::async, [] { NotifyBeforeExit("STOPPING=1"); });
    EXPECT_EQ(Receive(), "STOPPING=1");
    int barrier = -1;
    EXPECT_EQ(Receive(&barrier), "BARRIER=1");
    ASSERT_GE(barrier, 0);
    EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout);
    ::close(barrier);
    EXPECT_EQ(sent.wait_for(2s), std::future_status::ready);
}

}  // namespace
}  // namespace kelposmgr::daemon
