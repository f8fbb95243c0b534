// The system's winmm behind the MIDI transport's function table. The table's
// types are our own; this file checks at compile time that they have the
// system's layouts, values and signatures, then puts the real functions in.
#include "transport/WinMMApi.h"
#include "transport/BindingChecks.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Our constants, read before the system's macros of the same names exist.
namespace {
constexpr uint32_t kOurValues[] = {
    winmm::MMSYSERR_NOERROR,  winmm::MMSYSERR_ERROR,     winmm::MMSYSERR_BADDEVICEID, winmm::MMSYSERR_ALLOCATED,
    winmm::MMSYSERR_INVALHANDLE, winmm::MMSYSERR_NODRIVER, winmm::MMSYSERR_NOMEM,      winmm::MMSYSERR_INVALPARAM,
    winmm::MIDIERR_UNPREPARED, winmm::MIDIERR_STILLPLAYING, winmm::MIDIERR_NOTREADY,   winmm::MIDIERR_NODEVICE,
    winmm::MHDR_DONE,         winmm::MHDR_PREPARED,      winmm::MHDR_INQUEUE,         winmm::MOD_MIDIPORT,
    winmm::MOD_SYNTH,         winmm::MOD_SWSYNTH,        winmm::CALLBACK_NULL,        winmm::MAXPNAMELEN,
    winmm::CALLBACK_TYPEMASK, winmm::CALLBACK_FUNCTION,  winmm::CALLBACK_EVENT,       winmm::MIM_OPEN,
    winmm::MIM_CLOSE,         winmm::MIM_DATA,           winmm::MIM_LONGDATA,         winmm::MOM_OPEN,
    winmm::MOM_CLOSE,         winmm::MOM_DONE,
};
}  // namespace

#include <windows.h>
#include <mmsystem.h>

#include "platform/PlatformImpl.h"

namespace winmm {
namespace {

constexpr uint32_t kRealValues[] = {
    MMSYSERR_NOERROR,   MMSYSERR_ERROR,       MMSYSERR_BADDEVICEID, MMSYSERR_ALLOCATED,
    MMSYSERR_INVALHANDLE, MMSYSERR_NODRIVER,  MMSYSERR_NOMEM,       MMSYSERR_INVALPARAM,
    MIDIERR_UNPREPARED, MIDIERR_STILLPLAYING, MIDIERR_NOTREADY,     MIDIERR_NODEVICE,
    MHDR_DONE,          MHDR_PREPARED,        MHDR_INQUEUE,         MOD_MIDIPORT,
    MOD_SYNTH,          MOD_SWSYNTH,          CALLBACK_NULL,        MAXPNAMELEN,
    CALLBACK_TYPEMASK,  CALLBACK_FUNCTION,    CALLBACK_EVENT,       MIM_OPEN,
    MIM_CLOSE,          MIM_DATA,             MIM_LONGDATA,         MOM_OPEN,
    MOM_CLOSE,          MOM_DONE,
};
static_assert(sizeof kOurValues == sizeof kRealValues);
constexpr bool SameValues() {
    for (size_t i = 0; i < sizeof kOurValues / sizeof kOurValues[0]; ++i)
        if (kOurValues[i] != kRealValues[i]) return false;
    return true;
}
static_assert(SameValues(), "a WinMM constant differs from the system's");

// ---- layouts -------------------------------------------------------------

static_assert(sizeof(MIDIHDR) == sizeof(::MIDIHDR) && alignof(MIDIHDR) == alignof(::MIDIHDR));
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, lpData);
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, dwBufferLength);
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, dwBytesRecorded);
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, dwUser);
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, dwFlags);
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, lpNext);
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, reserved);
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, dwOffset);
ORVEX_SAME_FIELD(MIDIHDR, ::MIDIHDR, dwReserved);

static_assert(sizeof(MIDIOUTCAPSA) == sizeof(::MIDIOUTCAPSA));
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, wMid);
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, wPid);
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, vDriverVersion);
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, szPname);
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, wTechnology);
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, wVoices);
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, wNotes);
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, wChannelMask);
ORVEX_SAME_FIELD(MIDIOUTCAPSA, ::MIDIOUTCAPSA, dwSupport);

static_assert(sizeof(MIDIINCAPSA) == sizeof(::MIDIINCAPSA));
ORVEX_SAME_FIELD(MIDIINCAPSA, ::MIDIINCAPSA, wMid);
ORVEX_SAME_FIELD(MIDIINCAPSA, ::MIDIINCAPSA, wPid);
ORVEX_SAME_FIELD(MIDIINCAPSA, ::MIDIINCAPSA, vDriverVersion);
ORVEX_SAME_FIELD(MIDIINCAPSA, ::MIDIINCAPSA, szPname);
ORVEX_SAME_FIELD(MIDIINCAPSA, ::MIDIINCAPSA, dwSupport);

// ---- signatures: same calling convention, arity and argument sizes ---------
using bindcheck::SameShape;
static_assert(SameShape<MidiCallback, LPDRVCALLBACK>(), "the callback a port calls");

// The callback a port opened with CALLBACK_FUNCTION is given.
static_assert(SameShape<MIDICALLBACK, LPMIDICALLBACK>(), "MIDICALLBACK signature");

// Only the pointer types of handles and records differ from the system's
// declaration, and those have the system's layout (checked above).
#define ORVEX_BIND_AS(table, name, function)                                                    \
    static_assert(SameShape<decltype(table.name), decltype(&::name)>(), #name " signature"); \
    static_assert(std::is_same_v<decltype(&::name), decltype(&function)>, #name " stand-in");  \
    table.name = reinterpret_cast<decltype(table.name)>(reinterpret_cast<void (*)()>(&function))
#define ORVEX_BIND(table, name) ORVEX_BIND_AS(table, name, ::name)

// An input port opened without a callback signals the program's input event
// instead, so that a wait for the unit's answer wakes when a buffer comes
// back; the buffers themselves come back exactly as before.
MMRESULT WINAPI MidiInOpenSignalled(LPHMIDIIN handle, UINT device, DWORD_PTR callback, DWORD_PTR instance,
                                    DWORD flags) {
    if ((flags & CALLBACK_TYPEMASK) != CALLBACK_NULL) return ::midiInOpen(handle, device, callback, instance, flags);
    return ::midiInOpen(handle, device, reinterpret_cast<DWORD_PTR>(plat::impl::InputEvent()), 0,
                        (flags & ~CALLBACK_TYPEMASK) | CALLBACK_EVENT);
}

WinMMApi Bound() {
    WinMMApi api{};
    ORVEX_BIND(api, midiOutGetNumDevs);
    ORVEX_BIND(api, midiOutGetDevCapsA);
    ORVEX_BIND(api, midiInGetNumDevs);
    ORVEX_BIND(api, midiInGetDevCapsA);
    ORVEX_BIND_AS(api, midiInOpen, MidiInOpenSignalled);
    ORVEX_BIND(api, midiOutOpen);
    ORVEX_BIND(api, midiInPrepareHeader);
    ORVEX_BIND(api, midiInAddBuffer);
    ORVEX_BIND(api, midiInStart);
    ORVEX_BIND(api, midiInReset);
    ORVEX_BIND(api, midiInStop);
    ORVEX_BIND(api, midiInUnprepareHeader);
    ORVEX_BIND(api, midiInClose);
    ORVEX_BIND(api, midiOutPrepareHeader);
    ORVEX_BIND(api, midiOutLongMsg);
    ORVEX_BIND(api, midiOutUnprepareHeader);
    ORVEX_BIND(api, midiOutReset);
    ORVEX_BIND(api, midiOutClose);
    ORVEX_BIND(api, timeGetTime);
    return api;
}
#undef ORVEX_BIND
#undef ORVEX_BIND_AS

}  // namespace

const WinMMApi& SystemWinMM() {
    static const WinMMApi api = Bound();
    return api;
}

}  // namespace winmm
