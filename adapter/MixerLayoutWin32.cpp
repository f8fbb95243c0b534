// The mixer records and constants of the adapter path, checked at compile
// time against the system's own declarations: the driver DLL and WinMM fill
// these records, so one byte out of place would be a corrupted call.
#include "adapter/MixerRecords.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {
// Our constants, read before the system's macros of the same names exist.
constexpr uint32_t kOurValues[] = {
    mixer::MMSYSERR_NOERROR, mixer::MMSYSERR_NODRIVER, mixer::MMSYSERR_INVALPARAM, mixer::MIXERR_INVALLINE,
    mixer::MIXERR_INVALCONTROL, mixer::MIXER_GETLINEINFOF_SOURCE, mixer::MIXER_GETLINEINFOF_COMPONENTTYPE,
    mixer::MIXER_GETLINECONTROLSF_ALL, mixer::MIXER_GETCONTROLDETAILSF_VALUE, mixer::MIXER_SETCONTROLDETAILSF_VALUE,
    mixer::MIXER_OBJECTF_HMIXER, mixer::MIXERCONTROL_CONTROLF_UNIFORM, mixer::MIXERCONTROL_CONTROLF_MULTIPLE,
    mixer::MIXERCONTROL_CONTROLTYPE_UNSIGNED, mixer::MIXERCONTROL_CONTROLTYPE_BOOLEAN,
    mixer::MIXERCONTROL_CONTROLTYPE_MUX, mixer::MIXER_SHORT_NAME_CHARS, mixer::MIXER_LONG_NAME_CHARS,
    mixer::MMSYSERR_ALLOCATED, mixer::MMSYSERR_NOTSUPPORTED, mixer::MMSYSERR_INVALFLAG, mixer::MIXERR_INVALVALUE,
    mixer::MIXER_GETLINEINFOF_LINEID, mixer::MIXER_GETLINECONTROLSF_ONEBYID, mixer::MIXER_GETLINECONTROLSF_ONEBYTYPE,
    mixer::MIXERLINE_LINEF_ACTIVE, mixer::MIXERLINE_LINEF_SOURCE, mixer::MIXERLINE_COMPONENTTYPE_SRC_DIGITAL,
    mixer::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, mixer::MIXERCONTROL_CONTROLTYPE_PEAKMETER,
    mixer::MIXERCONTROL_CONTROLTYPE_VOLUME, mixer::MIXERCONTROL_CONTROLTYPE_CUSTOM,
};
}  // namespace

#include <windows.h>
#include <mmsystem.h>

namespace {

// Same names in the same order as kOurValues, now expanding to the system macros; SameValues
// compares the arrays position by position, so an entry added to one list must go at the same
// place in the other.
constexpr uint32_t kRealValues[] = {
    MMSYSERR_NOERROR, MMSYSERR_NODRIVER, MMSYSERR_INVALPARAM, MIXERR_INVALLINE,
    MIXERR_INVALCONTROL, MIXER_GETLINEINFOF_SOURCE, MIXER_GETLINEINFOF_COMPONENTTYPE,
    MIXER_GETLINECONTROLSF_ALL, MIXER_GETCONTROLDETAILSF_VALUE, MIXER_SETCONTROLDETAILSF_VALUE,
    MIXER_OBJECTF_HMIXER, MIXERCONTROL_CONTROLF_UNIFORM, MIXERCONTROL_CONTROLF_MULTIPLE,
    MIXERCONTROL_CONTROLTYPE_UNSIGNED, MIXERCONTROL_CONTROLTYPE_BOOLEAN,
    MIXERCONTROL_CONTROLTYPE_MUX, MIXER_SHORT_NAME_CHARS, MIXER_LONG_NAME_CHARS,
    MMSYSERR_ALLOCATED, MMSYSERR_NOTSUPPORTED, MMSYSERR_INVALFLAG, MIXERR_INVALVALUE,
    MIXER_GETLINEINFOF_LINEID, MIXER_GETLINECONTROLSF_ONEBYID, MIXER_GETLINECONTROLSF_ONEBYTYPE,
    MIXERLINE_LINEF_ACTIVE, MIXERLINE_LINEF_SOURCE, MIXERLINE_COMPONENTTYPE_SRC_DIGITAL,
    MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, MIXERCONTROL_CONTROLTYPE_PEAKMETER,
    MIXERCONTROL_CONTROLTYPE_VOLUME, MIXERCONTROL_CONTROLTYPE_CUSTOM,
};
// The lists must have the same length, because SameValues indexes both arrays with kOurValues'
// count.
static_assert(sizeof kOurValues == sizeof kRealValues);
// Evaluated at compile time; the first pair that differs stops the build through the assertion
// below.
constexpr bool SameValues() {
    for (size_t i = 0; i < sizeof kOurValues / sizeof kOurValues[0]; ++i)
        if (kOurValues[i] != kRealValues[i]) return false;
    return true;
}
static_assert(SameValues(), "a mixer constant differs from the system's");

// Per field, both the offset and the size must match; the field name becomes the assertion
// message, so a failing build names the field.
#define ORVEX_SAME_FIELD(Ours, Real, field)                                   \
    static_assert(offsetof(Ours, field) == offsetof(Real, field), #field); \
    static_assert(sizeof(Ours::field) == sizeof(Real::field), #field)

// A whole-record size check catches trailing padding and any field that no per-field check names.
static_assert(sizeof(mixer::MIXERCAPSA) == sizeof(::MIXERCAPSA));
ORVEX_SAME_FIELD(mixer::MIXERCAPSA, ::MIXERCAPSA, wMid);
ORVEX_SAME_FIELD(mixer::MIXERCAPSA, ::MIXERCAPSA, vDriverVersion);
ORVEX_SAME_FIELD(mixer::MIXERCAPSA, ::MIXERCAPSA, szPname);
ORVEX_SAME_FIELD(mixer::MIXERCAPSA, ::MIXERCAPSA, fdwSupport);
ORVEX_SAME_FIELD(mixer::MIXERCAPSA, ::MIXERCAPSA, cDestinations);

// MIXERLINEA is what GetLineInfo fills and GetAllLineControls reads IDs and counts from.
static_assert(sizeof(mixer::MIXERLINEA) == sizeof(::MIXERLINEA));
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, cbStruct);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, dwDestination);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, dwSource);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, dwLineID);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, fdwLine);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, dwUser);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, dwComponentType);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, cChannels);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, cConnections);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, cControls);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, szShortName);
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, szName);
// Target is an embedded record; only its offset and total size are compared, not its members.
ORVEX_SAME_FIELD(mixer::MIXERLINEA, ::MIXERLINEA, Target);

// MIXERCONTROLA is the record that GetControlByName copies whole into CMixerControl.
static_assert(sizeof(mixer::MIXERCONTROLA) == sizeof(::MIXERCONTROLA));
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, cbStruct);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, dwControlID);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, dwControlType);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, fdwControl);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, cMultipleItems);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, szShortName);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, szName);
// Bounds and Metrics are unions in the system header; only their offset and size are compared.
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, Bounds);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLA, ::MIXERCONTROLA, Metrics);

// MIXERLINECONTROLSA is the request that GetAllLineControls builds.
static_assert(sizeof(mixer::MIXERLINECONTROLSA) == sizeof(::MIXERLINECONTROLSA));
ORVEX_SAME_FIELD(mixer::MIXERLINECONTROLSA, ::MIXERLINECONTROLSA, cbStruct);
ORVEX_SAME_FIELD(mixer::MIXERLINECONTROLSA, ::MIXERLINECONTROLSA, dwLineID);
ORVEX_SAME_FIELD(mixer::MIXERLINECONTROLSA, ::MIXERLINECONTROLSA, dwControlID);
ORVEX_SAME_FIELD(mixer::MIXERLINECONTROLSA, ::MIXERLINECONTROLSA, cControls);
ORVEX_SAME_FIELD(mixer::MIXERLINECONTROLSA, ::MIXERLINECONTROLSA, cbmxctrl);
// pamxctrl is a pointer, so its size follows the build's word size on both sides alike.
ORVEX_SAME_FIELD(mixer::MIXERLINECONTROLSA, ::MIXERLINECONTROLSA, pamxctrl);

// MIXERCONTROLDETAILS is what CMixerControl::FillDetails fills for every read and write.
static_assert(sizeof(mixer::MIXERCONTROLDETAILS) == sizeof(::MIXERCONTROLDETAILS));
ORVEX_SAME_FIELD(mixer::MIXERCONTROLDETAILS, ::MIXERCONTROLDETAILS, cbStruct);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLDETAILS, ::MIXERCONTROLDETAILS, dwControlID);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLDETAILS, ::MIXERCONTROLDETAILS, cChannels);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLDETAILS, ::MIXERCONTROLDETAILS, cMultipleItems);
ORVEX_SAME_FIELD(mixer::MIXERCONTROLDETAILS, ::MIXERCONTROLDETAILS, cbDetails);
// paDetails carries the entry buffers of GetValue and SetValue.
ORVEX_SAME_FIELD(mixer::MIXERCONTROLDETAILS, ::MIXERCONTROLDETAILS, paDetails);
#undef ORVEX_SAME_FIELD

#if defined(__i386__)
// The sizes the 32-bit program exchanges with the driver.
static_assert(sizeof(::MIXERCAPSA) == 48 && sizeof(::MIXERLINEA) == 168 && sizeof(::MIXERLINECONTROLSA) == 24 &&
              sizeof(::MIXERCONTROLA) == 148 && sizeof(::MIXERCONTROLDETAILS) == 24);
#endif

// ---- signatures of the nine functions against WinMM's ----
template <typename F>
struct Shape {
    // Primary template: any type that is not a function pointer with the ORVEX_WINAPI convention
    // gets kWinApi false, which makes SameShape fail.
    static constexpr bool kWinApi = false;
};
// Matches only pointers to functions declared with ORVEX_WINAPI, and splits them into result and
// parameter types.
template <typename R, typename... A>
struct Shape<R(ORVEX_WINAPI*)(A...)> {
    static constexpr bool kWinApi = true;
    // Number of parameters, compared between the two sides.
    static constexpr size_t kArity = sizeof...(A);
    // Only the result's size is compared, not its type.
    static constexpr size_t kResult = sizeof(R);
    // One trailing 0 (and false below) keeps the array non-empty for functions without parameters,
    // such as the device count.
    static constexpr size_t kSizes[sizeof...(A) + 1] = {sizeof(A)..., 0};
    // Pointer-ness is compared as well as size, so a pointer cannot stand where an integer of the
    // same width is expected.
    static constexpr bool kPointers[sizeof...(A) + 1] = {std::is_pointer_v<A>..., false};
};
// Compares arity, result size and each parameter's size and pointer-ness; the parameter types
// themselves may differ, so a record declared in mixer:: passes against the system's.
template <typename Ours, typename Real>
constexpr bool SameShape() {
    using O = Shape<Ours>;
    using S = Shape<Real>;
    // Both sides must carry the calling convention, so a typedef without ORVEX_WINAPI fails here.
    if (!O::kWinApi || !S::kWinApi) return false;
    if (O::kArity != S::kArity || O::kResult != S::kResult) return false;
    // Each parameter position is checked in order; the first difference ends the comparison.
    for (size_t i = 0; i < O::kArity; ++i)
        if (O::kSizes[i] != S::kSizes[i] || O::kPointers[i] != S::kPointers[i]) return false;
    return true;
}
// One check per bound export, against the same A-suffixed functions that the system name table
// resolves; mixerSetControlDetails has no A form.
static_assert(SameShape<mixer::PFNMIXERGETNUMDEVS, decltype(&::mixerGetNumDevs)>());
static_assert(SameShape<mixer::PFNMIXERGETID, decltype(&::mixerGetID)>());
static_assert(SameShape<mixer::PFNMIXERGETDEVCAPS, decltype(&::mixerGetDevCapsA)>());
static_assert(SameShape<mixer::PFNMIXEROPEN, decltype(&::mixerOpen)>());
static_assert(SameShape<mixer::PFNMIXERCLOSE, decltype(&::mixerClose)>());
static_assert(SameShape<mixer::PFNMIXERGETLINEINFO, decltype(&::mixerGetLineInfoA)>());
static_assert(SameShape<mixer::PFNMIXERGETLINECONTROLS, decltype(&::mixerGetLineControlsA)>());
static_assert(SameShape<mixer::PFNMIXERGETCONTROLDETAILS, decltype(&::mixerGetControlDetailsA)>());
static_assert(SameShape<mixer::PFNMIXERSETCONTROLDETAILS, decltype(&::mixerSetControlDetails)>());

}  // namespace
