// Where the unwinder looks for the frames of an exception. Called once by `main`, before any thread starts.
#pragma once

namespace orvane::main {

// A static executable hands its whole .eh_frame to the unwinder's registry at start-up, and the first exception then
// reads all of it (two megabytes) and sorts every entry into a table on the heap, in every process: a supervisor or an
// MCP server that throws once pays for the daemon's code. Without that registration the unwinder asks the loader for
// the program's .eh_frame_hdr, the table that the linker has sorted already, and reads only the entries that it needs.
// Does nothing where the executable registered nothing.
void UseLinkedUnwindTable();

}  // namespace orvane::main
