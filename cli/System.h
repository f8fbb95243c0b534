#pragma once
// What orvexctl binds of the machine it runs on (one file per system).
namespace cli {

// Binds the machine's own drivers the updater reaches through tables, and
// the images the program carries; true when that includes MIDI ports.
bool InstallSystemDrivers();

}  // namespace cli
