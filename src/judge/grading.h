// Anonymity grading against a proxy judge: learn this machine's own
// address from the judge once, then grade each proxy by what the judge
// sees of a request sent through it.
#pragma once

#include "judge/judge_answer.h"

#include <optional>
#include <string>

namespace kestrova::judge {

struct OwnAddress {
    std::string address; ///< this machine's address as the judge sees it
    std::string error;   ///< not empty: the judge could not be fetched or read
};

struct GradeOutcome {
    std::optional<Grade> grade;
    std::string exit_address; ///< the client address the judge saw
    std::string error;        ///< why there is no grade
};

/// Fetches `judge_url` directly (no proxy); `timeout_seconds` per phase.
OwnAddress own_address(const std::string& judge_url, int timeout_seconds);

/// Fetches `judge_url` through `proxy` ("host:port", "socks5://host:port",
/// ... as http_request takes it) and grades the answer against
/// `own_address`.
GradeOutcome grade_through(const std::string& proxy, const std::string& judge_url,
                           const std::string& own_address, int timeout_seconds);

} // namespace kestrova::judge
