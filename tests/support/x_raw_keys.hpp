#pragma once
// Every key event an X server takes, whatever window has the focus or none:
// XInput 2's raw key events on the root window, read on a connection the
// test gives. Tells a key event that went to nobody from one never sent.
// Include it after gtest: Xlib's macros (None, Bool) clash with its names.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <vector>

namespace morvane::testing {

class RawKeys {
public:
    explicit RawKeys(Display* d) : _d(d) {
        int event = 0, error = 0;
        _ok = XQueryExtension(d, "XInputExtension", &_opcode, &event, &error);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        if (_ok) XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
        XSync(d, False);
    }
    bool ok() const { return _ok; }

    struct Counts {
        int presses = 0, releases = 0;
    };
    // The raw events since the last call. The backend returns once the
    // server has taken its event, so after our own round trip every raw
    // event it caused is here.
    Counts take() {
        XSync(_d, False);
        Counts c;
        std::vector<XEvent> others;
        while (XPending(_d)) {
            XEvent ev;
            XNextEvent(_d, &ev);
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type == GenericEvent && cookie->extension == _opcode) {
                if (cookie->evtype == XI_RawKeyPress) ++c.presses;
                if (cookie->evtype == XI_RawKeyRelease) ++c.releases;
                continue;
            }
            others.push_back(ev);
        }
        for (auto it = others.rbegin(); it != others.rend(); ++it) XPutBackEvent(_d, &*it);
        return c;
    }

private:
    Display* _d;
    int _opcode = 0;
    bool _ok = false;
};

}  // namespace morvane::testing
