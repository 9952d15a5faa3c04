// Gives the generated messages their short name: `api::Session` is korvel.v0.Session.
// Include "korvel/v0/<file>.pb.h" for the messages themselves.
#pragma once

namespace korvel::v0 {}

namespace orvane {
namespace api = ::korvel::v0;
}
