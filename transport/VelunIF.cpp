#include "transport/VelunIF.h"

#include <cstdio>
#include <cstring>

#include "common/Log.h"

#ifndef ORVEX_DNSSD_LIBRARY
#error "the build names the DNS-SD library (ORVEX_DNSSD_LIBRARY)"
#endif

namespace orvex {

using namespace velun;

namespace {

// The process-wide binding of the DNS-SD library.
struct Binding {
    const dnssd_api* installed = nullptr;
    const char* libraryName = ORVEX_DNSSD_LIBRARY;
    plat::LibraryHandle module = nullptr;
    dnssd_api bound{};
};
Binding& TheBinding() {
    static Binding binding;
    return binding;
}

// The Velun manufacturer identifier of the maker's devices.
constexpr uint8_t kManufacturer[8] = {'P', 'e', 'l', 'k', 0, 0, 0, 0};
constexpr uint32_t kBrowseTypes = (1u << DB_TYPE_MEDIA_DEVICE) | (1u << DB_TYPE_CONMON_DEVICE);
constexpr int kBrowseSockets = 18;

// Looks the functions up in the table's order; the first one missing is shown and ends the binding.
bool BindLibrary(orvex::INoticeSink* notices) {
    Binding& b = TheBinding();
    if (b.installed) {
        dnssd_set_api(b.installed);
        return true;
    }
    b.module = plat::LoadLibrary(b.libraryName);
    if (!b.module) return false;
    plat::ProcAddress slots[kDnsSdFunctionNames.size()] = {};
    for (size_t i = 0; i < kDnsSdFunctionNames.size(); ++i) {
        slots[i] = plat::GetProcAddress(b.module, kDnsSdFunctionNames[i]);
        if (!slots[i]) {
            orvex::Notify(notices, "GetProcAddress failed", kDnsSdFunctionNames[i], plat::mb::Ok);
            plat::FreeLibrary(b.module);
            b.module = nullptr;
            return false;
        }
    }
    static_assert(sizeof(dnssd_api) == sizeof slots, "one pointer a function, in the names' order");
    std::memcpy(&b.bound, slots, sizeof slots);
    dnssd_set_api(&b.bound);
    return true;
}

void ReleaseLibrary() {
    Binding& b = TheBinding();
    dnssd_set_api(nullptr);
    if (b.module) plat::FreeLibrary(b.module);
    b.module = nullptr;
    b.bound = dnssd_api{};
}

// Room for any UDP datagram over IPv4.
constexpr int kMaxDatagram = 65536;
// A flood from other senders must not hold the caller; the rest waits for the next Read.
constexpr int kMaxDropsPerRead = 256;

}  // namespace

void CVelunIF::SetDnsSdApi(const dnssd_api* api) { TheBinding().installed = api; }
void CVelunIF::SetLibraryName(const char* name) { TheBinding().libraryName = name ? name : ORVEX_DNSSD_LIBRARY; }
const char* CVelunIF::LibraryName() { return TheBinding().libraryName; }

CVelunIF::CVelunIF() {
    net_socket_set_clear(&m_BrowseSockets);
    net_socket_set_clear(&m_DeviceSockets);
}

CVelunIF::~CVelunIF() { Close(); }

// ---- discovery ------------------------------------------------------------------------

void CVelunIF::OnNodeChanged(db_browse* browse, const db_node_event* event, bool existed) {
    auto* self = static_cast<CVelunIF*>(db_browse_get_context(browse));
    if (!self || !event) return;
    const char* name = db_node_get_name(event->node);
    if (!name) return;
    // A device that went away during the discovery is not listed (unless it comes back).
    if (event->kind == DB_NODE_EVENT_REMOVED) self->Forget(name);
    else if (event->kind == DB_NODE_EVENT_CHANGED && !existed) self->StartResolving(name);
}

void CVelunIF::OnTreeChanged(db_browse*) {}

void CVelunIF::OnBrowseSocketsChanged(db_browse* browse) {
    auto* self = static_cast<CVelunIF*>(db_browse_get_context(browse));
    if (!self) return;
    net_socket_set_clear(&self->m_BrowseSockets);
    db_browse_get_sockets(browse, &self->m_BrowseSockets);
}

void CVelunIF::OnDevicesSocketsChanged(dr_devices* devices) {
    auto* self = static_cast<CVelunIF*>(dr_devices_get_context(devices));
    if (!self) return;
    net_socket_set_clear(&self->m_DeviceSockets);
    dr_devices_get_sockets(devices, &self->m_DeviceSockets);
}

void CVelunIF::OnDeviceChanged(dr_device*) {}

// The device's resolution starts at once and runs beside the browse and the
// other devices' resolutions: one that never answers holds up nobody else.
void CVelunIF::StartResolving(const char* name) {
    if (!m_pDevices || m_wResolving >= kMaxResolving) return;
    for (uint16_t i = 0; i < m_wResolving; ++i)
        if (std::strcmp(m_Resolving[i].name, name) == 0) return;
    dr_device* device = nullptr;
    if (dr_device_open(m_pDevices, name, &device) != NET_OK) return;
    dr_device_set_context(device, this);
    dr_device_set_changed_callback(device, OnDeviceChanged);
    Found& f = m_Resolving[m_wResolving++];
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.device = device;
    f.address = 0;
}

void CVelunIF::Forget(const char* name) {
    for (uint16_t i = 0; i < m_wResolving; ++i) {
        if (std::strcmp(m_Resolving[i].name, name) != 0) continue;
        if (m_Resolving[i].device) dr_device_close(m_Resolving[i].device);
        for (uint16_t j = i; j + 1 < m_wResolving; ++j) m_Resolving[j] = m_Resolving[j + 1];
        --m_wResolving;
        return;
    }
}

void CVelunIF::CollectResolved() {
    for (uint16_t i = 0; i < m_wResolving;) {
        Found& f = m_Resolving[i];
        if (f.device && dr_device_get_state(f.device) == DR_DEVICE_STATE_RESOLVED) {
            dr_address found[2];
            unsigned count = 2;
            dr_device_get_addresses(f.device, &count, found);
            if (count >= 1) f.address = found[0].address != 0 ? found[0].address : (count >= 2 ? found[1].address : 0);
            dr_device_close(f.device);
            f.device = nullptr;
        } else if (f.device && !dr_device_is_waiting(f.device)) {
            dr_device_close(f.device);
            f.device = nullptr;
        }
        if (!f.device && f.address == 0) {
            Forget(f.name);  // failed, or resolved to no address
            continue;
        }
        ++i;
    }
}

bool CVelunIF::AnyResolving() const {
    for (uint16_t i = 0; i < m_wResolving; ++i)
        if (m_Resolving[i].device) return true;
    return false;
}

void CVelunIF::CloseResolving() {
    for (uint16_t i = 0; i < m_wResolving; ++i)
        if (m_Resolving[i].device) dr_device_close(m_Resolving[i].device);
    m_wResolving = 0;
}

// One second of browsing, and then up to kResolveBoundMs more for the
// devices that are still resolving. Each step waits up to 1 ms for any socket
// of the browse or the devices; the library is asked to process a socket
// only when a wait has just found it readable (it would block otherwise).
void CVelunIF::Discover() {
    const net_time start = net_time_now();
    const net_time browseEnd = net_time_add(start, int64_t{kBrowseMs} * 1000);
    const net_time end = net_time_add(browseEnd, int64_t{kResolveBoundMs} * 1000);
    for (;;) {
        const net_time now = net_time_now();
        const bool browsing = net_time_compare(now, browseEnd) < 0;
        if (!browsing && (net_time_compare(now, end) >= 0 || !AnyResolving())) break;
        net_socket_set ready;
        if (browsing) ready = m_BrowseSockets;
        if (AnyResolving())
            for (uint32_t i = 0; i < m_DeviceSockets.read.fd_count && i < plat::kFdSetSize; ++i)
                net_socket_set_add_read(&ready, m_DeviceSockets.read.fd_array[i]);
        if (ready.read.fd_count == 0) {
            plat::Sleep(1);  // nothing to wait on yet: the second still runs
            continue;
        }
        const plat::TimeVal oneMs{0, 1000};
        if (plat::select(&ready.read, nullptr, &oneMs) <= 0) continue;
        if (browsing) {
            net_socket_set browseReady;
            for (uint32_t i = 0; i < m_BrowseSockets.read.fd_count && i < plat::kFdSetSize; ++i)
                if (plat::WSAFDIsSet(m_BrowseSockets.read.fd_array[i], &ready.read))
                    net_socket_set_add_read(&browseReady, m_BrowseSockets.read.fd_array[i]);
            if (browseReady.read.fd_count > 0) {
                net_time next{};
                db_browse_process(m_pBrowse, &browseReady, &next);
            }
        }
        if (!AnyResolving()) continue;
        // Looked at afresh: the browse's pass may have opened devices meanwhile.
        net_socket_set devicesReady = m_DeviceSockets;
        const plat::TimeVal noWait{0, 0};
        if (plat::select(&devicesReady.read, nullptr, &noWait) > 0) dr_devices_process(m_pDevices, &devicesReady);
        CollectResolved();
    }
    CollectResolved();
    // The first resolved, in the order of discovery, are the connections.
    for (uint16_t i = 0; i < m_wResolving && m_wConnections < kMaxConnections; ++i) {
        if (m_Resolving[i].device) continue;
        const Found& f = m_Resolving[i];
        const size_t length = strnlen(f.name, sizeof f.name - 1);
        std::memcpy(m_szDeviceNames[m_wConnections], f.name, length);
        m_szDeviceNames[m_wConnections][length] = '\0';
        m_dwDeviceAddresses[m_wConnections] = m_Resolving[i].address;
        ++m_wConnections;
    }
    CloseResolving();
}

uint16_t CVelunIF::Fail() {
    Close();
    return kTransportFailed;
}

uint16_t CVelunIF::Open() {
    Close();
    m_wConnections = 0;
    m_wCurrentConnection = kTransportNoConnection;
    m_dwCurrentAddress = 0;
    for (auto& name : m_szDeviceNames) name[0] = '\0';
    for (auto& address : m_dwDeviceAddresses) address = 0;
    m_dwDropped = m_dwDropsUnlogged = 0;

    // Why the network found nothing is said in the log: no DNS-SD library, no
    // DNS-SD service to browse with (no daemon), or nothing advertised.
    if (!BindLibrary(m_pNotices)) {
        OrvexLog("CVelunIF::Open: the DNS-SD library cannot be loaded\n");
        return kTransportFailed;
    }

    // A discovery that cannot be set up would only wait its second for nothing.
    if (net_env_setup(&m_pEnv) != NET_OK) return Fail();
    if (db_browse_new(m_pEnv, kBrowseTypes, &m_pBrowse) != NET_OK) return Fail();
    db_browse_set_max_sockets(m_pBrowse, kBrowseSockets);
    if (dr_devices_new(m_pEnv, &m_pDevices) != NET_OK) return Fail();
    dr_devices_set_context(m_pDevices, this);
    dr_devices_set_sockets_changed_callback(m_pDevices, OnDevicesSocketsChanged);
    net_socket_set_clear(&m_DeviceSockets);
    dr_devices_get_sockets(m_pDevices, &m_DeviceSockets);

    db_browse_set_manufacturer(m_pBrowse, kManufacturer);
    db_browse_set_node_changed_callback(m_pBrowse, OnNodeChanged);
    db_browse_set_tree_changed_callback(m_pBrowse, OnTreeChanged);
    db_browse_set_sockets_changed_callback(m_pBrowse, OnBrowseSocketsChanged);
    db_browse_set_context(m_pBrowse, this);
    db_browse_config config;
    db_browse_config_init(&config);
    if (db_browse_start_config(m_pBrowse, &config) != NET_OK) {
        OrvexLog("CVelunIF::Open: DNS-SD browsing cannot start: no DNS-SD service is running\n");
        return Fail();
    }
    net_socket_set_clear(&m_BrowseSockets);
    db_browse_get_sockets(m_pBrowse, &m_BrowseSockets);

    Discover();
    if (m_wConnections == 0) {
        OrvexLog("CVelunIF::Open: no Velun device of the maker is advertised\n");
        return Fail();
    }

    m_hSendSocket = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
    if (m_hSendSocket == plat::kInvalidSocket) return Fail();
    uint32_t nonBlocking = 1;
    if (plat::ioctlsocket(m_hSendSocket, plat::kFionbio, &nonBlocking) != 0) return Fail();
    m_hReceiveSocket = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
    if (m_hReceiveSocket == plat::kInvalidSocket) return Fail();
    if (plat::bind(m_hReceiveSocket, plat::SockAddrIn{plat::htonl(plat::kInaddrAny), plat::htons(kAnswerPort)}) != 0)
        return Fail();
    m_Datagram.resize(kMaxDatagram);
    return kTransportOk;
}

uint16_t CVelunIF::Close() {
    LogDrops(true);
    net_socket_set_clear(&m_BrowseSockets);
    net_socket_set_clear(&m_DeviceSockets);
    if (m_hSendSocket != plat::kInvalidSocket) plat::closesocket(m_hSendSocket);
    if (m_hReceiveSocket != plat::kInvalidSocket) plat::closesocket(m_hReceiveSocket);
    m_hSendSocket = m_hReceiveSocket = plat::kInvalidSocket;
    CloseResolving();
    if (m_pDevices) dr_devices_delete(m_pDevices);
    m_pDevices = nullptr;
    if (m_pBrowse) db_browse_delete(m_pBrowse);
    m_pBrowse = nullptr;
    if (m_pEnv) net_env_release(m_pEnv);
    m_pEnv = nullptr;
    ReleaseLibrary();
    return kTransportOk;
}

// ---- connections ---------------------------------------------------------------------------

void CVelunIF::SetPortNameFilter(const char*) {}

bool CVelunIF::IsOpen() { return m_hSendSocket != plat::kInvalidSocket && m_hReceiveSocket != plat::kInvalidSocket; }

uint16_t CVelunIF::GetNumConnections(uint16_t* count) {
    if (count) *count = m_wConnections;
    return kTransportOk;
}

uint16_t CVelunIF::SelectConnection(uint16_t number) {
    if (number >= m_wConnections) return kTransportFailed;
    m_wCurrentConnection = number;
    m_dwCurrentAddress = m_dwDeviceAddresses[number];
    return kTransportOk;
}

uint16_t CVelunIF::GetCurrentConnection(uint16_t* number) {
    if (!IsOpen()) return kTransportFailed;
    if (number) *number = m_wCurrentConnection;
    return kTransportOk;
}

uint16_t CVelunIF::GetConnectionDescription(uint16_t, char* text, uint32_t size) {
    if (text && size > 0) std::snprintf(text, size, "Velun (%s)", plat::inet_ntoa(m_dwCurrentAddress));
    return kTransportOk;
}

uint16_t CVelunIF::SetSlotTarget(bool on) {
    m_bSlotTarget = on;
    return kTransportOk;
}

const char* CVelunIF::DeviceName(uint16_t number) const {
    return number < kMaxConnections ? m_szDeviceNames[number] : "";
}
uint32_t CVelunIF::DeviceAddress(uint16_t number) const {
    return number < kMaxConnections ? m_dwDeviceAddresses[number] : 0;
}

// ---- bytes -----------------------------------------------------------------------------------

uint16_t CVelunIF::Write(const uint8_t* bytes, int32_t length) {
    if (m_hSendSocket == plat::kInvalidSocket) return kTransportFailed;
    if (length <= 0) return kTransportOk;
    // Nothing selected: 0.0.0.0 would reach this very computer.
    if (!bytes || m_dwCurrentAddress == 0) return kTransportFailed;
    const plat::SockAddrIn to{m_dwCurrentAddress, plat::htons(m_bSlotTarget ? kCardPort : kConverterPort)};
    return plat::sendto(m_hSendSocket, bytes, length, 0, to) == length ? kTransportOk : kTransportFailed;
}

uint16_t CVelunIF::Read(uint8_t* buffer, int32_t size, int32_t* received) {
    if (received) *received = 0;
    if (buffer && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
    if (m_hReceiveSocket == plat::kInvalidSocket) return kTransportFailed;
    // The wait is for the first datagram only; those dropped behind it are
    // followed by what is already there.
    for (int drops = 0; drops <= kMaxDropsPerRead; ++drops) {
        plat::FdSet one;
        one.fd_count = 1;
        one.fd_array[0] = m_hReceiveSocket;
        const plat::TimeVal wait{0, drops == 0 ? 1000 : 0};
        if (plat::select(&one, nullptr, &wait) <= 0) break;
        plat::SockAddrIn from;
        const int n = plat::recvfrom(m_hReceiveSocket, m_Datagram.data(), kMaxDatagram, 0, &from);
        if (n == plat::kSocketError) {
            Close();
            return kTransportFailed;
        }
        if (m_dwCurrentAddress == 0 || from.address != m_dwCurrentAddress) {
            Drop(from, n);
            continue;
        }
        // From the device: an empty datagram or one longer than the buffer closes the transport.
        if (n == 0 || n > size || !buffer) {
            Close();
            return kTransportFailed;
        }
        std::memcpy(buffer, m_Datagram.data(), static_cast<size_t>(n));
        if (received) *received = n;
        break;
    }
    LogDrops(false);
    return kTransportOk;
}

void CVelunIF::Drop(const plat::SockAddrIn& from, int length) {
    ++m_dwDropped;
    ++m_dwDropsUnlogged;
    m_LastStray = from;
    if (m_dwDropped == 1) {
        OrvexLog("CVelunIF::Read: Dropped a datagram of %d bytes from %s:%u, not the selected device\n", length,
                 plat::inet_ntoa(from.address), unsigned{plat::ntohs(from.port)});
        m_dwDropsUnlogged = 0;
        m_dwDropLogTime = plat::GetTickCount();
    }
}

// A summary line once a second at most while datagrams keep coming, and one at Close.
void CVelunIF::LogDrops(bool atClose) {
    if (m_dwDropsUnlogged == 0) return;
    if (!atClose && plat::GetTickCount() - m_dwDropLogTime < kDropLogMs) return;
    OrvexLog("CVelunIF::Read: Dropped %lu more datagrams (%lu in all) from other senders, the last from %s:%u\n",
             static_cast<unsigned long>(m_dwDropsUnlogged), static_cast<unsigned long>(m_dwDropped),
             plat::inet_ntoa(m_LastStray.address), unsigned{plat::ntohs(m_LastStray.port)});
    m_dwDropsUnlogged = 0;
    m_dwDropLogTime = plat::GetTickCount();
}

uint16_t CVelunIF::GetConnectionIdentity(uint16_t number, char* text, uint32_t size) {
    if (number >= m_wConnections || !text || size == 0) return kTransportFailed;
    // The device's name with its address: two cards that swap addresses are not taken for each other.
    std::snprintf(text, size, "%s %s", m_szDeviceNames[number], plat::inet_ntoa(m_dwDeviceAddresses[number]));
    return kTransportOk;
}

}  // namespace orvex
