// What an ended window's screen showed, as the file `screen` beside its scrollback keeps it. The snapshot of that
// screen carries up to 20,000 lines of history, 1.5 MB after 3 MB of a build's log, all of which the scrollback holds
// already: where a screen drawn afresh from the end of the output shows the same, the file says no more than that, with
// the screen's size and the snapshot's length and CRC; elsewhere it holds the snapshot deflated. A file that an earlier
// version wrote holds the snapshot as it is.
#pragma once

#include <optional>
#include <string>

#include "base/path.h"
#include "session/pty/pty.h"

namespace orvane::session {

// `scrollback` is the ended window's whole output, and `size` its screen's.
std::string EncodeLastScreen(const std::string& snapshot, const Path& scrollback, TerminalSize size);

// Nothing where the file is damaged, or the scrollback no longer draws what it did.
std::optional<std::string> DecodeLastScreen(std::string_view saved, const Path& scrollback);

// The size of the screen that a file which says how it was drawn names, for drawing it again where it no longer
// matches what the scrollback draws, as after a change to how a screen is drawn.
std::optional<TerminalSize> LastScreenSize(std::string_view saved);

}  // namespace orvane::session
