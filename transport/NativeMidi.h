#pragma once
// MIDI natively (Linux): the WinMM table filled from RtMidi, so the MIDI
// transport and every rule above it stay as they are on Windows. ALSA's
// sequencer by default; a JACK server when one is asked for.
//
// Devices. Every port of the system in a direction is a device, numbered in
// the order the system lists them when midiOutGetNumDevs / midiInGetNumDevs
// is called (a port that comes or goes renumbers the rest, as on Windows);
// the ports this binding opens itself, and those of any other Orvex program
// (clients named "orvex-<pid>"), are never devices. An open looks the device's
// port up again by its full name and fails when it has gone.
//
// Names. szPname holds 31 characters: the port's "client:port" name (ALSA's
// numeric "client:port" address dropped) when it fits, else the port's own
// name, cut to 31. A name that an earlier device of the same direction
// already has gets WinMM's "2- ", "3- " ... in front, so two ports of the
// same name stay apart by device number as they do on Windows.
//
// Output. midiOutLongMsg hands the block to RtMidi and marks the header done
// once RtMidi's send has returned (JACK then sends it in its next cycle;
// ALSA has it queued with the sequencer). There is no queue of our own.
//
// Input. Buffers queued with midiInAddBuffer are filled from RtMidi's input
// callback (SysEx not ignored, timing and active sensing ignored) from the
// port's start on: system-exclusive bytes only, a buffer comes back done when
// the message ends (F7), when it is full (the message goes on in the next
// buffer) or when another status byte breaks the message off; bytes that find
// no buffer are lost. Stop hands back the buffer being filled, Reset every
// buffer.
//
// Callbacks, as WinMM: CALLBACK_NULL (an input buffer come back still raises
// the program's input signal, as the Windows binding does), CALLBACK_EVENT
// (an event the program made with plat::CreateEvent, set as WinMM sets one)
// and CALLBACK_FUNCTION (MOM_OPEN / MOM_DONE / MOM_CLOSE, MIM_OPEN /
// MIM_LONGDATA / MIM_DATA / MIM_CLOSE, from RtMidi's thread for input).
#include <string>

#include "transport/WinMMApi.h"

namespace winmm {

struct NativeMidiChoice {
    bool jack = false;       // false: ALSA's sequencer
    std::string jackServer;  // with jack: the server's name; empty: JACK's default server
};

// Chooses the system behind NativeWinMM() and checks that it is there: ALSA's
// sequencer device can be opened, or the JACK server answers. False with the
// reason (one line) when it is not. Call before the table's first use.
bool ChooseNativeMidi(const NativeMidiChoice& choice, std::string* why);
const WinMMApi& NativeWinMM();

// What szPname holds for a port of this full name, before duplicates are
// numbered (exposed for the tests of the rule).
std::string NativeDeviceName(const std::string& fullName);

}  // namespace winmm
