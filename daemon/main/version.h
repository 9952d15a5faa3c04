#pragma once

namespace orvane {

// "v0.1.0+20260102030405": the release, and when it was built. The build defines it.
extern const char kVersion[];

}  // namespace orvane
