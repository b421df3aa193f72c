#pragma once
// One WARNING line per refused request, rate-limited per client: what an operator (or
// fail2ban) reads to see who is knocking.

#include <string_view>

namespace http {

// Logs "Request refused with STATUS from CLIENT to ROUTE: REASON", at most 30 such lines
// per client and 300 in all in 5 seconds: the first line dropped says that lines are being
// dropped, and the client's next line written says how many were.
void log_refusal(unsigned status, std::string_view client, std::string_view route, std::string_view reason);

}  // namespace http
