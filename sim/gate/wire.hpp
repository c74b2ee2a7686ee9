// What a case's process answers the rehearsal, over a pipe as JSON: the
// clean run's reference, a case's outcome, or why it has none.
#pragma once

#include <string>

#include "cases/runs.hpp"

namespace rehearse {

namespace sw = sandbox::sweep;

std::string reference_text(const sw::Reference& ref);
// The clean run's answer: the reference, or why there is none.
bool reference_from(const std::string& text, sw::Reference& ref, std::string& error);
std::string outcome_text(const sw::Outcome& o);
// The answer of a case's process: its outcome, or why it had none.
sw::Outcome case_outcome(const std::string& text);
// The answer of a process that could not run its case.
std::string error_text(const std::string& error);

}  // namespace rehearse
