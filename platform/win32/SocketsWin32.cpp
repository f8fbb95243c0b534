// Windows implementation of the socket layer: each function is the Winsock
// call it is named after.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>

#include "platform/win32/Win32Names.h"

#include "platform/Platform.h"
#include "platform/PlatformImpl.h"

namespace plat {

// The portable types must match the native ones in size and layout. Values are passed through
// unchanged and sets are reinterpreted in WaitSockets.
static_assert(sizeof(Socket) == sizeof(SOCKET));
static_assert(offsetof(FdSet, fd_array) == offsetof(fd_set, fd_array));
static_assert(kFionbio == static_cast<long>(FIONBIO) && kInvalidSocket == INVALID_SOCKET);

namespace {
// Port and address are copied as they are, so the caller supplies them in network byte order.
sockaddr_in ToNative(const SockAddrIn& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = a.port;
    s.sin_addr.s_addr = a.address;
    return s;
}
}  // namespace

int WSAStartup(uint16_t version, uint16_t* started) {
    WSADATA data{};
    int r = ::WSAStartup(version, &data);
    // started receives the agreed version, or 0 when startup fails.
    if (started) *started = r == 0 ? data.wVersion : 0;
    return r;
}
int WSACleanup() { return ::WSACleanup(); }
int WSAGetLastError() { return ::WSAGetLastError(); }

Socket socket(int af, int type, int protocol) { return ::socket(af, type, protocol); }

int ioctlsocket(Socket s, long command, uint32_t* argument) {
    // A null argument sends 0 and gets nothing back. For example, FIONBIO with 1 makes the socket
    // non-blocking.
    u_long value = argument ? *argument : 0;
    int r = ::ioctlsocket(s, command, &value);
    if (argument) *argument = static_cast<uint32_t>(value);
    return r;
}

int bind(Socket s, const SockAddrIn& local) {
    sockaddr_in a = ToNative(local);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

int getsockname(Socket s, SockAddrIn* local) {
    sockaddr_in a{};
    int n = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) return kSocketError;
    // The reverse of ToNative: both fields stay in network byte order.
    if (local) *local = {a.sin_addr.s_addr, a.sin_port};
    return 0;
}

int sendto(Socket s, const void* data, int length, int flags, const SockAddrIn& to) {
    sockaddr_in a = ToNative(to);
    const int n = ::sendto(s, static_cast<const char*>(data), length, flags, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // NoteSend runs only after a send succeeds.
    if (n != SOCKET_ERROR) impl::NoteSend();
    return n;
}

int recv(Socket s, void* buffer, int length, int flags) { return ::recv(s, static_cast<char*>(buffer), length, flags); }

int recvfrom(Socket s, void* buffer, int length, int flags, SockAddrIn* from) {
    sockaddr_in a{};
    int n = sizeof a;
    int r = ::recvfrom(s, static_cast<char*>(buffer), length, flags, reinterpret_cast<sockaddr*>(&a), &n);
    if (r != SOCKET_ERROR && from) *from = {a.sin_addr.s_addr, a.sin_port};
    return r;
}

int EnablePacketInfo(Socket s) {
    DWORD on = 1;
    // Turns on packet-info control data, which WSARecvMsg reads to learn the local address a
    // datagram was sent to.
    return ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
}

int WSARecvMsg(Socket s, void* buffer, int length, SockAddrIn* from, uint32_t* destination) {
    // The call is an extension of the provider, looked up through a socket;
    // UDP over IPv4 has one provider, so the first look-up serves every socket
    // (each look-up is a round trip to the system, a slow one under Wine).
    static LPFN_WSARECVMSG recvMsg = nullptr;
    // A failed lookup is not cached and is tried again on the next call.
    if (!recvMsg) {
        GUID id = WSAID_WSARECVMSG;
        DWORD n = 0;
        LPFN_WSARECVMSG found = nullptr;
        if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found, &n, nullptr,
                       nullptr) != 0 || !found)
            return SOCKET_ERROR;
        recvMsg = found;
    }
    sockaddr_in a{};
    WSABUF data{static_cast<ULONG>(length), static_cast<char*>(buffer)};
    // The control buffer holds exactly one packet-info header.
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG m{};
    m.name = reinterpret_cast<sockaddr*>(&a);
    m.namelen = sizeof a;
    m.lpBuffers = &data;
    m.dwBufferCount = 1;
    m.Control = {sizeof control, control};
    DWORD got = 0;
    // No overlapped structure is passed, so the call blocks or not according to the socket's mode.
    if (recvMsg(s, &m, &got, nullptr, nullptr) != 0) return SOCKET_ERROR;
    if (from) *from = {a.sin_addr.s_addr, a.sin_port};
    if (destination) {
        *destination = 0;
        for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c; c = WSA_CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                *destination = reinterpret_cast<const IN_PKTINFO*>(WSA_CMSG_DATA(c))->ipi_addr.s_addr;
    }
    return static_cast<int>(got);
}

int closesocket(Socket s) { return ::closesocket(s); }

namespace impl {
// A negative timeout passes a null timeval and waits with no limit. For example, 2,500,000 becomes
// 2 s and 500,000 µs. The result is the number of ready sockets, 0 on timeout, or SOCKET_ERROR.
int WaitSockets(FdSet* readSet, FdSet* writeSet, int64_t timeoutMicros) {
    timeval tv{};
    timeval* wait = nullptr;
    if (timeoutMicros >= 0) {
        tv.tv_sec = static_cast<long>(timeoutMicros / 1000000);
        tv.tv_usec = static_cast<long>(timeoutMicros % 1000000);
        wait = &tv;
    }
    // Winsock reads fd_count entries whatever FD_SETSIZE it was compiled with.
    return ::select(0, reinterpret_cast<fd_set*>(readSet), reinterpret_cast<fd_set*>(writeSet), nullptr, wait);
}
}  // namespace impl

bool GetIpAddrTable(std::vector<IpAddrRow>* rows) {
    if (!rows) return false;
    // Cleared first, so any failure leaves the vector empty.
    rows->clear();
    ULONG size = 0;
    // First call with no buffer to learn the size needed. FALSE leaves the table unsorted.
    if (::GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
    std::vector<unsigned char> buffer(size);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
    // The second call can fail if the table grew since the size was learned.
    if (::GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        rows->push_back({table->table[i].dwIndex, table->table[i].dwAddr, table->table[i].dwMask});
    return true;
}

}  // namespace plat
