// A process of its own that appends records to a history, as a rack's worker
// does: history_appender FILE TAG COUNT FAILURE-BYTES [PAUSE-MS]. Record i of tag T
// carries the serial number T padded to ten and a failure text of the given
// length that names T and i throughout, so a torn or mixed line shows.
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "cli/History.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: history_appender FILE TAG COUNT FAILURE-BYTES [PAUSE-MS]\n");
        return 2;
    }
    const cli::CHistory history(argv[1]);
    const std::string tag = argv[2];
    const int count = std::atoi(argv[3]);
    const size_t failureBytes = static_cast<size_t>(std::atol(argv[4]));
    const int pauseMs = argc == 6 ? std::atoi(argv[5]) : 0;
    for (int i = 0; i < count; ++i) {
        cli::HistoryRecord r;
        r.target.path = "midi";
        r.target.link = tag + " Out|" + tag + " In";
        r.target.deviceId = 38;
        r.target.serialNumber = (tag + "0000000000").substr(0, 10);
        r.oldVersion = "28";
        r.oldVersionNumber = 28;
        r.newVersion = std::to_string(i);
        r.newVersionNumber = i;
        r.outcome = "failed";
        const std::string unit = tag + ":" + std::to_string(i) + ";";
        while (r.failure.size() < failureBytes) r.failure += unit;
        r.failure.resize(failureBytes);
        std::string error;
        if (!history.Append(r, &error)) {
            std::fprintf(stderr, "history_appender %s: record %d: %s\n", tag.c_str(), i, error.c_str());
            return 1;
        }
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return 0;
}
