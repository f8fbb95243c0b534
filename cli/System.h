#pragma once
// What orvexctl binds of the machine it runs on (one file per system).
#include <string>
#include <vector>

namespace cli {

// Takes the options that choose the machine's drivers out of the arguments
// (natively --jack[=SERVER] and --studio FILE) and leaves the rest to the
// commands. They reach a rack's workers through the environment
// (ORVEX_JACK_SERVER, ORVEX_STUDIO_ADVERTS), which they set.
void TakeSystemOptions(std::vector<std::string>* args);

// Binds the machine's own drivers the updater reaches through tables, and
// the images the program carries; true when that includes MIDI ports. When
// it does not, *noMidi may say why in one line. A binding that was asked for
// and cannot be made leaves its reason in *error (the program ends with 2).
bool InstallSystemDrivers(std::string* noMidi, std::string* error);

}  // namespace cli
