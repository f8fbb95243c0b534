// CXCUSB: finding the USB audio driver's API library, binding it, opening the
// DO-ZAZ card, and the firmware download.
#include "usbcard/XCUSB.h"

#include <climits>
#include <cstdio>

#include "common/Log.h"
#include "platform/Dialog.h"

namespace orvex {

using namespace usbaudio;

namespace {

const CXCUSB::LibrarySource& SystemSource() {
    static const CXCUSB::LibrarySource source{
        [](const std::string& path) { return plat::LoadLibrary(path); },
        [](plat::LibraryHandle library, const char* name) { return plat::GetProcAddress(library, name); },
        [](plat::LibraryHandle library) { plat::FreeLibrary(library); },
    };
    return source;
}
const CXCUSB::LibrarySource* g_installedSource = nullptr;

constexpr const char* kCurrentVersionKey = "Software\\Microsoft\\Windows\\CurrentVersion";
constexpr uint32_t kRegistryBufferBytes = 260;

// A property text: up to its terminator or the end of its field, whichever
// comes first, as UTF-8 for the log.
std::string Narrow(const char16_t* text, size_t field) {
    std::string out;
    for (size_t i = 0; i < field && text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < field && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';  // half a pair means nothing on its own
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// While the card commits its new image it is on its own until it reports the end.
bool IsCommitting(uint32_t state) {
    return state == USBAUDIO_DFU_STATE_MANIFESTING || state == USBAUDIO_DFU_STATE_REATTACHING;
}

}  // namespace

void CXCUSB::SetLibrarySource(const LibrarySource* source) { g_installedSource = source; }

CXCUSB::CXCUSB() = default;

CXCUSB::~CXCUSB() { Close(); }

std::string CXCUSB::ProgramFilesDirectory() {
    // A 32-bit program on a 64-bit system reads the registry's 32-bit view,
    // whose "ProgramFilesDir" is the x86 folder; the driver lives in the native one.
    bool wow64 = false;
    const char* value = plat::IsWow64Process(&wow64) && wow64 ? "ProgramW6432Dir" : "ProgramFilesDir";
    plat::RegistryKey key = 0;
    if (plat::RegOpenKeyEx(plat::RegistryRoot::LocalMachine, kCurrentVersionKey, &key)) {
        std::string dir;
        const bool read = plat::RegQueryValueEx(key, value, &dir, kRegistryBufferBytes);
        plat::RegCloseKey(key);
        if (read) return dir;
    }
    const std::string windows = plat::GetWindowsDirectory();
    char dir[32];
    std::snprintf(dir, sizeof dir, "%c:\\Program Files", windows.empty() ? 'C' : windows[0]);
    return dir;
}

std::array<std::string, 4> CXCUSB::LibraryPaths() {
    const std::string p = ProgramFilesDirectory();
    return {
        p + "\\Corvane" + "\\DO-ZAZ Audio Driver" + "\\" + "usbaudioapi.dll",
        p + "\\Corvane" + "\\DO-ZAZ Audio Driver" + "\\" + "xcusbaudapi.dll",
        p + "\\Harken\\Relay 4x4 Driver\\" + "harkenaudapi.dll",
        p + "\\Corvane" + "\\Tavi USB Audio Driver" + "\\" + "TaviUSBapi.dll",
    };
}

template <typename Fn>
bool CXCUSB::Resolve(const char* name, Fn* slot) {
    plat::ProcAddress address = m_pSource->resolve(m_hLibrary, name);
    if (!address) {
        Notify(m_pNotices, "GetProcAddress failed", name, plat::mb::Ok);
        return false;
    }
    *slot = reinterpret_cast<Fn>(address);
    return true;
}

bool CXCUSB::BindFunctions() {
    // In table order; the first one missing ends the binding with its box.
    bool bound = true;
#define ORVEX_RESOLVE(result, name, parameters, arguments) \
    if (bound && !m_Api.name) bound = Resolve(#name, &m_Api.name);
    ORVEX_USBAUDIO_FUNCTIONS(ORVEX_RESOLVE)
#undef ORVEX_RESOLVE
    return bound;
}

bool CXCUSB::Open(int32_t index) {
    Close();  // a second Open must not strand what the first one holds
    m_pSource = g_installedSource ? g_installedSource : &SystemSource();

    for (const std::string& path : LibraryPaths()) {
        m_hLibrary = m_pSource->load(path);
        if (m_hLibrary) {
            OrvexLog("DO-ZAZ: Opened [%s]", path.c_str());
            break;
        }
        OrvexLog("DO-ZAZ: Unable to locate [%s]!\n", path.c_str());
    }
    if (!m_hLibrary) return false;

    if (!Resolve("USBAUDIO_GetApiVersion", &m_Api.USBAUDIO_GetApiVersion)) return false;
    OrvexLog("APIVERSION %08lx", static_cast<unsigned long>(m_Api.USBAUDIO_GetApiVersion()));
    if (!BindFunctions()) return false;

    if (m_Api.USBAUDIO_EnumerateDevices() == USBAUDIO_STATUS_CUSTOM_INI_MISSING) {
        OrvexLog("CXCUSB::Open Failure! Unable to locate CUSTOM.INI file!");
        Notify(m_pNotices, "Unable to locate \"custom.ini\" file!", "DO-ZAZ", plat::mb::Ok);
    }

    USBAUDIO_DRIVER_INFO info{};
    if (m_Api.USBAUDIO_GetDriverInfo(&info) == USBAUDIO_STATUS_SUCCESS)
        OrvexLog("Driver %d.%d.%d", static_cast<int>(info.driverMajorVersion), static_cast<int>(info.driverMinorVersion),
                 static_cast<int>(info.driverPatchVersion));

    // A negative index names no device either.
    if (index < 0 || static_cast<uint32_t>(index) >= m_Api.USBAUDIO_GetDeviceCount()) {
        OrvexLog("CXCUSB::Open Failure! No Devices Found!");
        return false;
    }
    USBAUDIO_HANDLE handle = 0;
    if (m_Api.USBAUDIO_OpenDeviceByIndex(static_cast<uint32_t>(index), &handle) != USBAUDIO_STATUS_SUCCESS) return false;
    m_hDevice = handle;
    m_nDeviceIndex = index;

    USBAUDIO_DEVICE_PROPERTIES properties{};
    if (m_Api.USBAUDIO_GetDeviceProperties(m_hDevice, &properties) != USBAUDIO_STATUS_SUCCESS) return false;
    OrvexLog("Found DO-ZAZ [%s] [%s] [%s]", Narrow(properties.manufacturer, USBAUDIO_MAX_TEXT).c_str(),
             Narrow(properties.product, USBAUDIO_MAX_TEXT).c_str(),
             Narrow(properties.serialNumber, USBAUDIO_MAX_TEXT).c_str());
    return true;
}

void CXCUSB::Close() {
    if (m_hDevice != 0 && m_Api.USBAUDIO_CloseDevice) m_Api.USBAUDIO_CloseDevice(m_hDevice);
    m_hDevice = 0;
    if (m_hLibrary && m_pSource) m_pSource->release(m_hLibrary);
    m_hLibrary = nullptr;
    m_Api = {};
}

uint32_t CXCUSB::SetSampleRate(uint32_t hertz) {
    if (m_hDevice == 0) return kNotOpen;
    return m_Api.USBAUDIO_SetSampleRate(m_hDevice, hertz);
}

uint32_t CXCUSB::GetSampleRate(uint32_t* hertz) {
    if (m_hDevice == 0 || !hertz) return kNotOpen;
    return m_Api.USBAUDIO_GetCurrentSampleRate(m_hDevice, hertz);
}

void CXCUSB::ReportStatus(USBAUDIO_STATUS status) {
    const char* text = m_Api.USBAUDIO_StatusCodeStringA(status);
    char line[512];
    std::snprintf(line, sizeof line, "%s\t\t= 0x%08lX", text ? text : "", static_cast<unsigned long>(status));
    plat::OutputDebugString(line);
    OrvexLog("%s", line);
}

bool CXCUSB::Describe(std::vector<uint16_t>* releases, uint32_t* opened) {
    if (m_hDevice == 0) return false;
    releases->clear();
    const uint32_t count = m_Api.USBAUDIO_GetDeviceCount();
    for (uint32_t i = 0; i < count; ++i) {
        USBAUDIO_DEVICE_PROPERTIES properties{};
        USBAUDIO_HANDLE handle = m_hDevice;
        // The others are looked at through a handle of their own, closed again.
        const bool other = i != uint32_t(m_nDeviceIndex);
        if (other && m_Api.USBAUDIO_OpenDeviceByIndex(i, &handle) != USBAUDIO_STATUS_SUCCESS) return false;
        const bool described = m_Api.USBAUDIO_GetDeviceProperties(handle, &properties) == USBAUDIO_STATUS_SUCCESS;
        if (other) m_Api.USBAUDIO_CloseDevice(handle);
        if (!described) return false;
        releases->push_back(static_cast<uint16_t>(properties.releaseNumber));
    }
    *opened = static_cast<uint32_t>(m_nDeviceIndex);
    return true;
}

bool CXCUSB::ProgramEEPROM(const uint8_t* image, uint32_t size, IDownloadProgress& progress) {
    OrvexLog("ProgramEEPROM DO-ZAZ %lu", static_cast<unsigned long>(size));
    if (m_hDevice == 0 || !image) return false;

    USBAUDIO_STATUS status = m_Api.USBAUDIO_LoadFirmwareImageFromBuffer(image, size, 0);
    if (status != USBAUDIO_STATUS_SUCCESS) {
        ReportStatus(status);
        return false;
    }
    status = m_Api.USBAUDIO_StartDfuDownload(static_cast<uint32_t>(m_nDeviceIndex), 0, 0);
    if (status != USBAUDIO_STATUS_SUCCESS) {
        ReportStatus(status);
        return false;
    }

    progress.SetRange(size);

    // A failed poll leaves the last values standing, so the bar does not jump back.
    uint32_t state = 0, bytesDone = 0, totalBytes = 0, completion = 0;
    uint32_t seenState = ~0u, seenBytes = ~0u;
    uint32_t lastSign = plat::GetTickCount(), phaseStart = lastSign;
    USBAUDIO_STATUS lastFailure = USBAUDIO_STATUS_SUCCESS;
    bool longCommitLogged = false, givenUp = false, failed = false;
    for (;;) {
        status = m_Api.USBAUDIO_GetDfuStatus(&state, &bytesDone, &totalBytes, &completion);
        progress.SetPosition(bytesDone);
        progress.Pump();
        const uint32_t now = plat::GetTickCount();
        if (status != USBAUDIO_STATUS_SUCCESS) {
            // Polled back to back, a driver that keeps failing would fill the log: one line per run of a status.
            if (status != lastFailure) ReportStatus(status);
            lastFailure = status;
        } else {
            lastFailure = USBAUDIO_STATUS_SUCCESS;
            if (state != seenState) phaseStart = now;
            // A card that is committing its new image is left to finish however long it takes:
            // cut off there it could be left without firmware.
            if (state != seenState || bytesDone != seenBytes || IsCommitting(state)) lastSign = now;
            seenState = state;
            seenBytes = bytesDone;
            if (IsCommitting(state) && !longCommitLogged && now - phaseStart > kDfuStallMs) {
                OrvexLog("ProgramEEPROM DO-ZAZ state %lu for %lu ms, waiting for the card", static_cast<unsigned long>(state),
                         static_cast<unsigned long>(now - phaseStart));
                longCommitLogged = true;
            }
        }
        if (state == USBAUDIO_DFU_STATE_FINISHED) break;
        if (state == USBAUDIO_DFU_STATE_FAILED) {
            if (completion != USBAUDIO_STATUS_SUCCESS) ReportStatus(completion);
            failed = true;
            break;
        }
        if (now - lastSign > kDfuStallMs) {
            OrvexLog("ProgramEEPROM DO-ZAZ no %s for %lu ms! Download abandoned.",
                     status != USBAUDIO_STATUS_SUCCESS ? "status" : "progress", static_cast<unsigned long>(now - lastSign));
            givenUp = true;
            break;
        }
    }

    status = m_Api.USBAUDIO_EndDfuProc();
    if (status != USBAUDIO_STATUS_SUCCESS) {
        ReportStatus(status);
        return false;
    }
    // Some drivers answer 0 to the end of a procedure they break off: abandoned is never a success.
    if (givenUp) return false;
    // Nor is a download the driver said had failed, whatever the end of the
    // procedure answers: the card may hold its old firmware, or none.
    if (failed) {
        OrvexLog("ProgramEEPROM DO-ZAZ Failed! (state %lu, completion 0x%08lX)",
                 static_cast<unsigned long>(USBAUDIO_DFU_STATE_FAILED), static_cast<unsigned long>(completion));
        return false;
    }
    OrvexLog("ProgramEEPROM DO-ZAZ Success!");
    return true;
}

}  // namespace orvex
