#pragma once
// Where the boxes of the unit-control code and the driver bindings go: the
// face that owns the object shows or answers them (the window in its own
// boxes, the console in words). Without one they are boxes without an owner.
#include <string>

#include "platform/Platform.h"

namespace orvex {

class INoticeSink {
public:
    virtual ~INoticeSink() = default;
    // Answers the button, as a message box does.
    virtual int Notice(const std::string& text, const std::string& caption, unsigned type) = 0;
};

inline int Notify(INoticeSink* sink, const std::string& text, const std::string& caption, unsigned type) {
    return sink ? sink->Notice(text, caption, type) : plat::MessageBox(text, caption, type);
}

}  // namespace orvex
