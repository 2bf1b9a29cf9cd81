#pragma once
// Reason phrases of HTTP status codes, one table for every unit that names
// a status to the user or a log.
#include <string>
#include <string_view>

namespace velmora {

// The standard reason phrase of `status` ("Not Found"), or "" when the code
// has none.
std::string_view http_reason_phrase(long status);

// "404 Not Found"; a code without a phrase gives "<code> <unknown status code>".
std::string http_status_text(long status);

}  // namespace velmora
