/*
 * Builds an in-process driver for the given cards and installs it, then points CMixerAPI's library
 * table and COrvexMixer's device table at that driver's tables; destruction clears both tables.
 * UseStandInDllDevices instead sends COrvexMixer's device calls through three functions looked up
 * in PelkWDM.Dll, kept with the library handle in one global until StopUsingStandInDllDevices
 * frees them. The wrappers turn the platform's CreateFile arguments into system values with
 * SystemMode before calling into the library.
 */
#include "sim/adapter/AdapterStudio.h"

#include "adapter/MixerAPI.h"
#include "adapter/OrvexMixer.h"
#include "platform/Platform.h"
#include "sim/adapter/PelkWDM.h"

namespace sim {

AdapterStudio::AdapterStudio(const std::vector<AdapterCardSpec>& cards)
    : driver_(std::make_unique<PelkDriver>(plat::ClockMicros)) {
    // Cards are added in list order, so each spec's place in the list becomes its mixer device
    // number.
    for (const AdapterCardSpec& entry : cards) driver_->AddCard(entry.card, entry.unit);
    driver_->Install();
    orvex::CMixerAPI::SetLibraryApi(&PelkDriver::Libraries());
    orvex::COrvexMixer::SetDeviceApi(&PelkDriver::Devices());
}

AdapterStudio::~AdapterStudio() {
    // Both tables are cleared before driver_ goes; the driver's destructor then uninstalls it if
    // it is still the installed one.
    orvex::CMixerAPI::SetLibraryApi(nullptr);
    orvex::COrvexMixer::SetDeviceApi(nullptr);
}

namespace {

struct StandIn {
    plat::LibraryHandle library = nullptr;
    PelkSimCreateFileFn createFile = nullptr;
    PelkSimDeviceIoControlFn deviceIoControl = nullptr;
    PelkSimCloseHandleFn closeHandle = nullptr;
};
StandIn g_standIn;

plat::FileHandle CreateFileDll(const std::string& path, uint32_t access, plat::FileShare share,
                               plat::FileDisposition disposition, uint32_t) {
    // With no library loaded, an open gives kInvalidFile and the other two wrappers return false.
    if (!g_standIn.createFile) return plat::kInvalidFile;
    const PelkDriver::OpenMode mode = PelkDriver::SystemMode(access, share, disposition);
    return g_standIn.createFile(path.c_str(), mode.access, mode.share, mode.disposition);
}
bool DeviceIoControlDll(plat::FileHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t outSize, uint32_t* returned) {
    return g_standIn.deviceIoControl && g_standIn.deviceIoControl(device, code, in, inSize, out, outSize, returned) != 0;
}
bool CloseHandleDll(plat::FileHandle device) { return g_standIn.closeHandle && g_standIn.closeHandle(device) != 0; }
constexpr adapter::DeviceApi kDllDevices{CreateFileDll, DeviceIoControlDll, CloseHandleDll};

}  // namespace

bool UseStandInDllDevices() {
    // Any library loaded earlier is released first, so a second call does not keep two loaded.
    StopUsingStandInDllDevices();
    StandIn s;
    s.library = plat::LoadLibrary("PelkWDM.Dll");
    if (!s.library) return false;
    s.createFile = reinterpret_cast<PelkSimCreateFileFn>(plat::GetProcAddress(s.library, "PelkSimCreateFile"));
    s.deviceIoControl =
        reinterpret_cast<PelkSimDeviceIoControlFn>(plat::GetProcAddress(s.library, "PelkSimDeviceIoControl"));
    s.closeHandle = reinterpret_cast<PelkSimCloseHandleFn>(plat::GetProcAddress(s.library, "PelkSimCloseHandle"));
    // All three exports must be found; otherwise the library is freed and g_standIn stays empty.
    if (!s.createFile || !s.deviceIoControl || !s.closeHandle) {
        plat::FreeLibrary(s.library);
        return false;
    }
    g_standIn = s;
    orvex::COrvexMixer::SetDeviceApi(&kDllDevices);
    return true;
}

void StopUsingStandInDllDevices() {
    if (!g_standIn.library) return;
    // The device table is cleared before the library is freed, so no call reaches its functions
    // afterwards.
    orvex::COrvexMixer::SetDeviceApi(nullptr);
    plat::FreeLibrary(g_standIn.library);
    g_standIn = StandIn{};
}

}  // namespace sim
