// Which kest-rehearse wrote a report: the project's version (CMake's
// project(VERSION)) and the git commit it was built from, "unknown" when
// it was built outside git.
#pragma once

namespace rehearse {

extern const char* const kToolVersion;
extern const char* const kToolCommit;

}  // namespace rehearse
